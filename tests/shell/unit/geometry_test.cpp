/*
 * Covers both directions of window.json: parseGeometry on bare text, then writeGeometry and
 * readGeometry on real folders. Each disk test has its own TempDir, so no test sees another's
 * file. Invalid text must come back as an empty optional and a failed save as false.
 */
#include "window/geometry.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace corvane::shell {
namespace {

struct GeometryCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string text;
  std::optional<WindowGeometry> geometry;
};

class ParseGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(ParseGeometryTest, AppliesTheValidityRules) {
  EXPECT_EQ(parseGeometry(GetParam().text), GetParam().geometry) << GetParam().text;
}

// 4294967301 is 2^32 + 5 and keeps its low 32 bits, 5; -4294967297 becomes -1 in the same way.
// 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and is refused instead
// of wrapped. A width of 200 and a height of 10000 pass, while widths of 150 and 12000 and a
// height of 199 do not. 560.0 is a whole number but written as a float, so it is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseGeometryTest,
    ::testing::Values(
        GeometryCase{"valid", R"({"h":860,"w":560,"x":120,"y":80})",
                     WindowGeometry{120, 80, 560, 860}},
        GeometryCase{"spacesAndOrder", " { \"x\": -1500, \"y\": 0, \"w\": 200, \"h\": 10000 } ",
                     WindowGeometry{-1500, 0, 200, 10000}},
        GeometryCase{"extraKey", R"({"h":860,"w":560,"x":1,"y":2,"z":true})",
                     WindowGeometry{1, 2, 560, 860}},
        GeometryCase{"wrapsTo32Bits", R"({"h":860,"w":560,"x":4294967301,"y":-4294967297})",
                     WindowGeometry{5, -1, 560, 860}},
        GeometryCase{"width150", R"({"h":860,"w":150,"x":0,"y":0})", std::nullopt},
        GeometryCase{"width12000", R"({"h":860,"w":12000,"x":0,"y":0})", std::nullopt},
        GeometryCase{"height199", R"({"h":199,"w":560,"x":0,"y":0})", std::nullopt},
        GeometryCase{"stringX", R"({"h":860,"w":560,"x":"0","y":0})", std::nullopt},
        GeometryCase{"fractionY", R"({"h":860,"w":560,"x":0,"y":1.5})", std::nullopt},
        GeometryCase{"floatWidth", R"({"h":860,"w":560.0,"x":0,"y":0})", std::nullopt},
        GeometryCase{"beyond64Bits", R"({"h":860,"w":560,"x":9223372036854775808,"y":0})",
                     std::nullopt},
        GeometryCase{"missingY", R"({"h":860,"w":560,"x":0})", std::nullopt},
        GeometryCase{"array", R"([860,560,0,0])", std::nullopt},
        GeometryCase{"truncated", R"({"h":860,"w":5)", std::nullopt},
        GeometryCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteGeometryTest, WritesCompactSortedKeysWithoutFinalLineBreak) {
  testing::TempDir folder;
  // The braces take x, y, width, height; the file has its keys in alphabetical order.
  ASSERT_TRUE(writeGeometry(folder.path(), {120, -80, 560, 860}));
  EXPECT_EQ(testing::readFile(folder.path() / "window.json"),
            R"({"h":860,"w":560,"x":120,"y":-80})");
  EXPECT_EQ(readGeometry(folder.path()), (WindowGeometry{120, -80, 560, 860}));
}

TEST(WriteGeometryTest, ReplacesTheOldFileAndLeavesNoTemporaryBehind) {
  testing::TempDir folder;
  // The old content is longer than the new text, so writing over it without truncation would leave
  // a tail of x behind.
  testing::writeFile(folder.path() / "window.json", std::string(4096, 'x'));
  ASSERT_TRUE(writeGeometry(folder.path(), {1, 2, 300, 400}));
  EXPECT_EQ(testing::readFile(folder.path() / "window.json"), R"({"h":400,"w":300,"x":1,"y":2})");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
    ++files;
  EXPECT_EQ(files, 1u);
}

TEST(WriteGeometryTest, RoundTripsInAFolderWithANonAsciiName) {
  testing::TempDir root;
  const auto folder = root.path() / std::filesystem::path(u8"Zo\u00eb \u65e5\u672c");
  // The folder has to exist first, because writeGeometry does not create it.
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(writeGeometry(folder, {-1920, 0, 800, 600}));
  EXPECT_EQ(readGeometry(folder), (WindowGeometry{-1920, 0, 800, 600}));
}

TEST(WriteGeometryTest, MissingFolderFailsWithoutThrowing) {
  testing::TempDir folder;
  EXPECT_FALSE(writeGeometry(folder.path() / "absent", {1, 2, 300, 400}));
  EXPECT_EQ(readGeometry(folder.path() / "absent"), std::nullopt);
}

}  // namespace
}  // namespace corvane::shell
