/*
 * These tests pin down the JSON and text helpers: compact output with sorted keys, strict parsing
 * of a single document, and UTF-8 cutting, repair and trimming. Parsing reports bad input through
 * an empty result, while the text repair always yields a string.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "util/json.h"
#include "util/text.h"

namespace corvane {
namespace {

TEST(Json, WritesCompactSortedUtf8WithFloatFractions) {
  Json value = Json::parse(R"({"b":1,"a":[true,null],"é":"ü"})");
  value["f"] = 3.0;
  value["g"] = std::nan("");
  value["h"] = 0.1;
  // Keys sort by their bytes, so é, which starts with 0xC3, follows every ASCII key. NaN has no
  // JSON form and becomes null.
  EXPECT_EQ(dumpJson(value), R"({"a":[true,null],"b":1,"f":3.0,"g":null,"h":0.1,"é":"ü"})");
}

TEST(Json, RefusesWhatIsNotExactlyOneDocument) {
  for (std::string_view text :
       {"", "  ", "{} {}", "\xEF\xBB\xBF{}", "\"\xff\"", "{", "[1,]", "\"\\ud800\""}) {
    EXPECT_FALSE(parseJson(text)) << text;
  }
  EXPECT_TRUE(parseJson(" \n{\"a\":1}\t"));
  EXPECT_FALSE(parseJson(std::string(600, '[') + std::string(600, ']')));
  EXPECT_TRUE(parseJson(std::string(500, '[') + std::string(500, ']')));
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(parseJson("\"" + std::string(600, '[') + "\""));
}

TEST(Text, Utf8CutsAndRepairs) {
  // The limit counts characters, not bytes: hé takes three bytes.
  EXPECT_EQ(utf8Prefix("héllo", 2), "hé");
  EXPECT_EQ(utf8Prefix("ab", 5), "ab");
  // The cut-off pair e2 82 yields one replacement character, not two.
  EXPECT_EQ(sanitizeUtf8("a\xff"
                         "b\xe2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_TRUE(isValidUtf8("€😀"));
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));      // an overlong form
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trimWhitespace("\u00a0\u3000 x y\t\r\n\u2029"), "x y");
  EXPECT_EQ(trimWhitespace(" \n "), "");
  EXPECT_EQ(trimWhitespace("\u200bx"), "\u200bx");  // a zero-width space is not white space
}

}  // namespace
}  // namespace corvane
