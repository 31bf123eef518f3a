#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "util/json_scan.h"

namespace corvane {
namespace {

const JsonWords words{"USER_INPUT", "PLANNER_RESPONSE", "user", "assistant"};

struct LookCase {
  std::string line;
  bool mayHoldWords;
};

// Quotes and backslashes that are not a word's: they make the look compare and move on.
const std::string filler = R"("k":"a \"x\" \\ \ud83d \n \u001b",)";

const std::vector<LookCase> lookCases = {
    {R"({"type":"user"})", true},
    {R"({"a":"b","type":"assistant"})", true},
    {R"({"type":"PLANNER_RESPONSE"})", true},
    {R"(["USER_INPUT"])", true},
    {R"({"type":"api-request-blob","message":"users, assistants and a USER_INPUTS"})", false},
    {R"({"type":"xuser","s":"user1","users":1})", false},
    // A word's letters written as escapes.
    {R"({"type":"\u0075ser"})", true},
    {R"({"type":"us\u0065r"})", true},
    {R"({"type":"a\u0073sistant"})", true},
    {R"({"k":"\u002D"})", true},
    {R"({"k":"\u007f"})", true},
    // Escapes no word's letter can be.
    {R"({"type":"x","s":"\u001b[0m \u00e9 \u0100 \n \" \\ \/"})", false},
    {R"({"k":"\u001F"})", false},
    {R"({"k":"\u0080"})", false},
    // An escaped quote before a word is not its string's end: still a word in quotes to a look.
    {R"({"s":"say \"user\" now"})", false},
    {R"({"s":"say \"user"})", true},
    // Cut before the closing quote or inside the escape.
    {R"({"type":"user)", false},
    {R"({"type":"assistan)", false},
    {R"({"s":"\u00)", false},
    {"", false},
    {"\"user\"", true},
    {filler + filler + filler, false},
    {filler + filler + R"("type":"assistant")" + filler, true},
};

// Each case at each offset in a block (white space before it), with another line after it that
// holds a word, and alone at the end of the text.
TEST(JsonLineLook, FindsTheLineEndAndWhetherAWordMayBeThere) {
  for (const LookCase& c : lookCases) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      std::string line = std::string(offset, ' ') + c.line;
      std::string text = line + "\n{\"type\":\"user\"}\n";
      JsonLineLook look = lookAtJsonLine(text.data(), text.data() + text.size(), words);
      ASSERT_EQ(look.end - text.data(), static_cast<std::ptrdiff_t>(line.size()))
          << c.line << " at " << offset;
      ASSERT_EQ(look.mayHoldWords, c.mayHoldWords) << c.line << " at " << offset;
      JsonLineLook alone = lookAtJsonLine(line.data(), line.data() + line.size(), words);
      ASSERT_EQ(alone.end, line.data() + line.size()) << c.line;
      ASSERT_EQ(alone.mayHoldWords, c.mayHoldWords) << c.line;
    }
  }
}

TEST(JsonLineLook, WordsAreCheckedWhenTaken) {
  EXPECT_EQ(JsonWords({"a", "b-c", "D_9", "u"}).size(), 4u);
  for (auto make :
       {+[] { JsonWords({""}); }, +[] { JsonWords({"a b"}); }, +[] { JsonWords({"é"}); },
        +[] {
          JsonWords({"a", "b", "c", "u", "ua", "ub", "uc"});
        },
        // With "u", six first characters.
        +[] {
          JsonWords({"a", "b", "c", "d", "e"});
        }}) {
    EXPECT_THROW(make(), std::invalid_argument);
  }
}

// Takes the members and keeps nothing.
class NoMembers : public JsonMemberSink {
 public:
  void member(JsonSpan, KeyEscapes, JsonSpan) override {}
};

// The values a walk of a checked line finds, with its quote index or reading each string.
std::vector<std::string_view> members(std::string_view line, bool withIndex) {
  NoMembers none;
  JsonQuoteIndex index;
  EXPECT_EQ(scanJsonObjectLine(line, none, &index), JsonLineScan::object) << line;
  EXPECT_TRUE(index.present()) << line;
  JsonWalker walker(line.data() + line.size(), withIndex ? &index : nullptr);
  std::vector<std::string_view> values;
  walker.forEachMemberAt(line.data(), [&](JsonSpan, const char* value) {
    const char* end = walker.skipValue(value);
    values.emplace_back(value, static_cast<std::size_t>(end - value));
    return end;
  });
  return values;
}

TEST(JsonLineScan, TheQuoteIndexEndsStringsWhereReadingThemDoes) {
  // Runs of backslashes that end at, or reach over, a block's end (blocks of nothing else among
  // them), before the quote that ends the string or an escaped one, in blocks with and without
  // other quotes, in lines of up to 40 blocks.
  for (std::size_t run : {1, 2, 3, 63, 64, 65, 128, 129}) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      std::string slashes(run + run % 2, '\\');
      std::string line = R"({"a":")" + std::string(offset, 'x') + slashes + R"(","b":")" +
                         std::string(offset % 70, 'y') + slashes + R"(\"",)" + R"("c":")" +
                         std::string(130 + 3 * offset, 'z') + slashes + "\\\"" +
                         std::string(run, 'w') + R"(","d":")" + std::string(1100, 'v') + R"("})";
      std::vector<std::string_view> read = members(line, false);
      ASSERT_EQ(read.size(), 4u);
      ASSERT_EQ(members(line, true), read) << "run " << run << ", offset " << offset;
    }
  }
}

}  // namespace
}  // namespace corvane
