/*
 * Checks cleanUploadName in two ways. A table of named cases pins exact results, and a loop over
 * 5000 generated names checks only properties that must hold for whatever comes out.
 */
#include "endpoints/upload.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace corvane {
namespace {

// The name becomes the suffix of the generated test's name, so GoogleTest needs it unique and made
// of letters, digits or underscores.
struct NameCase {
  const char* name;
  std::string given;
  std::string cleaned;
};

class CleanName : public testing::TestWithParam<NameCase> {};

TEST_P(CleanName, Cleans) {
  EXPECT_EQ(cleanUploadName(GetParam().given), GetParam().cleaned);
}

const std::string letters100(100, 'x');

// The control characters come with an explicit length of 7, as the literal alone would end at its
// zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanName,
    testing::Values(NameCase{"Empty", "", "file"}, NameCase{"Plain", "photo.png", "photo.png"},
                    NameCase{"AllKeptKinds", "aZ09-._", "aZ09-._"},
                    NameCase{"ParentSteps", "../../x.png", "x.png"},
                    NameCase{"BackslashSteps", "..\\..\\x.png", "x.png"},
                    NameCase{"AbsolutePath", "/etc/passwd", "etcpasswd"},
                    NameCase{"DriveAndStream", "C:\\a:b.txt", "Cab.txt"},
                    NameCase{"OnlyDots", "...", "file"}, NameCase{"OneDot", ".", "file"},
                    NameCase{"TwoDots", "..", "file"}, NameCase{"DotsAfterSlash", "./..", "file"},
                    NameCase{"InnerDotsKeptTrailingDotsDropped", "a.b..", "a.b"},
                    NameCase{"TrailingSpaceAndDot", "a.b. ", "a.b"},
                    NameCase{"DotsOnBothEnds", "..a..", "a"},
                    NameCase{"LeadingDotOfHiddenFile", ".env", "env"},
                    NameCase{"SpaceDropped", "my photo.png", "myphoto.png"},
                    NameCase{"NonAsciiDropped", "\xC3\xA9t\xC3\xBC.png", "t.png"},
                    NameCase{"ControlsDropped", std::string("a\0b\r\n\tc", 7), "abc"},
                    NameCase{"HundredLettersKeepEighty", letters100, std::string(80, 'x')},
                    // The limit counts kept characters before the leading dots go.
                    NameCase{"DotsCountTowardsTheLimit", "....." + letters100,
                             std::string(75, 'x')},
                    NameCase{"DroppedCharactersDoNotCount", std::string(100, '/') + "ab", "ab"}),
    [](const auto& test) { return std::string(test.param.name); });

// Random bytes, weighted towards dots, spaces and separators, never clean to something that
// leaves the upload folder or that Windows would store under another name.
TEST(CleanName, NeverASeparatorOrADotName) {
  // The length of 10 keeps the zero byte and the space after it. The dot is listed twice, so it is
  // drawn twice as often as the others.
  const std::string alphabet = std::string("./\\.:a\x80\xC3\0 ", 10);
  // With a fixed seed the generator gives the same names on every run, so a failure can be
  // repeated.
  std::mt19937 random(20240607);
  for (int round = 0; round < 5000; ++round) {
    // Lengths run from 0 to 119, which covers the empty name and names longer than the 80
    // characters that are kept.
    std::string given(random() % 120, ' ');
    for (char& c : given) {
      // About half of the characters come from the alphabet, the rest can be any byte value.
      c = random() % 2 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
    }
    std::string cleaned = cleanUploadName(given);
    // This has to come first: front() and back() below are undefined on an empty string, and a
    // failed ASSERT leaves the test.
    ASSERT_FALSE(cleaned.empty());
    ASSERT_LE(cleaned.size(), uploadNameLimit);
    ASSERT_EQ(cleaned.find_first_of("/\\"), std::string::npos) << cleaned;
    ASSERT_NE(cleaned, ".");
    ASSERT_NE(cleaned, "..");
    ASSERT_NE(cleaned.front(), '.');
    // Windows would store a name ending in a dot or a space without it.
    ASSERT_NE(cleaned.back(), '.');
    ASSERT_EQ(cleaned.find(' '), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
