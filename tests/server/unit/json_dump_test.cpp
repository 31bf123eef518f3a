// dumpJson, appendJsonString and appendJsonFloat against the library's own compact dump, which
// they must match byte for byte: on a table of awkward values and on random ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/json.h"

namespace corvane {
namespace {

std::string libraryDump(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// Each string as a value, as an object key, inside an array, and through appendJsonString.
void expectStringsDumpLikeTheLibrary(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    const Json value = text;
    EXPECT_EQ(dumpJson(value), libraryDump(value)) << testing::PrintToString(text);
    const Json object = {{text, text}, {"k", 1}};
    EXPECT_EQ(dumpJson(object), libraryDump(object)) << testing::PrintToString(text);
    const Json array = {text, 1, text};
    EXPECT_EQ(dumpJson(array), libraryDump(array)) << testing::PrintToString(text);
    std::string appended = "x";
    appendJsonString(appended, text);
    EXPECT_EQ(appended, "x" + libraryDump(value)) << testing::PrintToString(text);
  }
}

TEST(JsonDump, EveryAsciiByteAloneAndBetweenTextAtEveryChunkOffset) {
  std::vector<std::string> texts;
  for (int byte = 0; byte < 0x80; ++byte) {
    const std::string c(1, static_cast<char>(byte));
    texts.push_back(c);
    texts.push_back("a" + c + "b");
    texts.push_back(c + c + c);
  }
  // A quote, a backslash, a control character, a NUL or the last ASCII byte at every position
  // around the 16- and 32-byte chunk edges, in strings of every length up to 49 bytes.
  for (const std::string& special :
       std::vector<std::string>{"\"", "\\", "\n", "\x01", "\x1f", std::string(1, '\0'), "\x7f"}) {
    for (std::size_t length = 1; length < 50; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'x');
        text.replace(at, 1, special);
        texts.push_back(text);
      }
    }
  }
  texts.push_back(std::string(33, '"'));
  texts.push_back(std::string(40, '\\'));
  texts.push_back(std::string(17, '\0'));
  texts.push_back("");
  expectStringsDumpLikeTheLibrary(texts);
}

TEST(JsonDump, ValidAndInvalidUtf8AtEveryChunkOffset) {
  const std::vector<std::string> sequences = {
      "\xc3\xa9",                  // é
      "\xc2\x80",                  // the first two-byte character
      "\xdf\xbf",                  // the last two-byte character
      "\xe2\x82\xac",              // €
      "\xe0\xa0\x80",              // the first three-byte character
      "\xed\x9f\xbf",              // just below the surrogates
      "\xee\x80\x80",              // just above them
      "\xef\xbf\xbf",              // U+FFFF
      "\xef\xbb\xbf",              // a byte-order mark
      "\xf0\x9f\x98\x80",          // 😀
      "\xf0\x90\x80\x80",          // the first four-byte character
      "\xf4\x8f\xbf\xbf",          // U+10FFFF
      "\xc0\xaf",                  // overlong
      "\xc1\xbf",                  // overlong
      "\xe0\x80\xaf",              // overlong
      "\xe0\x9f\xbf",              // overlong
      "\xf0\x80\x80\xaf",          // overlong
      "\xf0\x8f\xbf\xbf",          // overlong
      "\xed\xa0\x80",              // a high surrogate
      "\xed\xbf\xbf",              // a low surrogate
      "\xed\xa0\xbd\xed\xb8\x80",  // a surrogate pair encoded as two sequences
      "\xf4\x90\x80\x80",          // past U+10FFFF
      "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80",  // five bytes
      "\xfe",
      "\xff",
      "\x80",  // lone continuation bytes
      "\xbf",
      "\x80\x80\x80",
      "\xc3",  // cut short
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xe2\x82x",       // cut short by ASCII
      "\xe2\x82\"",      // by a quote
      "\xf0\x9f\x98\n",  // by a control character
      "\xc3\xc3\xa9",    // a lead byte before a whole sequence
      "\xe2\x28\xa1",
      "\xc3\xa9\x80",
  };
  std::vector<std::string> texts;
  for (const std::string& sequence : sequences) {
    texts.push_back(sequence);
    texts.push_back(sequence + sequence);
    for (std::size_t at = 0; at < 36; ++at) {
      texts.push_back(std::string(at, 'a') + sequence + "b\"c");
      texts.push_back(std::string(at, '\\') + sequence);
      texts.push_back(std::string(at, 'a') + sequence + "\xc3\xa9" + std::string(20, 'z'));
    }
  }
  // Long runs of non-ASCII text, and mixed with escapes.
  std::string cjk;
  for (int i = 0; i < 40; ++i) cjk += "\xe6\xbc\xa2";
  texts.push_back(cjk);
  texts.push_back(cjk + "\xff" + cjk);
  texts.push_back(cjk + "\t\"\\" + cjk);
  expectStringsDumpLikeTheLibrary(texts);
}

TEST(JsonDump, NumbersAndContainers) {
  const std::vector<Json> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      std::uint64_t{9223372036854775808ull},
      0.0,
      -0.0,
      0.1,
      -1.5,
      3.0,
      123456789.0,
      999999999.0,
      1e9,
      -1e9,
      1e15,
      1e16,
      1e300,
      -1e300,
      1e-7,
      5e-324,
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::min(),
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      Json::array(),
      Json::object(),
      Json::array({Json::array(), Json::object(), Json::array({Json::array()})}),
      Json::parse(R"({"b":{"d":[1,{"e":{}}],"c":null},"a":[],"":"","\u00e9":1,"Z":2})"),
      Json::binary({1, 2, 3}),
  };
  for (const Json& value : values) {
    EXPECT_EQ(dumpJson(value), libraryDump(value)) << libraryDump(value);
    const Json wrapped = {{"v", value}, {"w", {value, value}}};
    EXPECT_EQ(dumpJson(wrapped), libraryDump(wrapped));
    if (value.is_number_float()) {
      std::string appended;
      appendJsonFloat(appended, value.get<double>());
      EXPECT_EQ(appended, libraryDump(value));
    }
  }
}

class RandomJson {
 public:
  explicit RandomJson(std::uint64_t seed) : random_(seed) {}

  // Mostly plain text, with escapes, valid sequences and stray bytes mixed in.
  std::string text() {
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    " ",
                                                    "\"",
                                                    "\\",
                                                    "\n",
                                                    "\t",
                                                    std::string(1, '\0'),
                                                    "\x7f",
                                                    "\x1b",
                                                    "\xc3\xa9",
                                                    "\xe2\x82\xac",
                                                    "\xf0\x9f\x98\x80",
                                                    "\xed\xa0\x80",
                                                    "\xc0\xaf",
                                                    "\x80",
                                                    "\xff",
                                                    "\xe2\x82",
                                                    "/",
                                                    "plain words of a tool result "};
    std::string result;
    const std::size_t count = below(40);
    const bool onlyRandomBytes = below(8) == 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (onlyRandomBytes) {
        result += static_cast<char>(below(256));
      } else if (below(4) == 0) {
        result += pieces[below(pieces.size())];
      } else {
        result += std::string(below(20), static_cast<char>('a' + below(26)));
      }
    }
    return result;
  }

  Json value(int depth) {
    switch (below(depth > 0 ? 10 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return below(2) == 0;
      case 2:
        return static_cast<std::int64_t>(random_());
      case 3:
        return random_();
      case 4:
        return number();
      case 5:
      case 6:
        return text();
      case 7:
      case 8: {
        Json object = Json::object();
        for (std::size_t i = below(6); i > 0; --i) object[text()] = value(depth - 1);
        return object;
      }
      default: {
        Json array = Json::array();
        for (std::size_t i = below(6); i > 0; --i) array.push_back(value(depth - 1));
        return array;
      }
    }
  }

 private:
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(random_() % bound); }

  // Any bit pattern, whole numbers near the fast form's limits, and short fractions.
  double number() {
    switch (below(3)) {
      case 0: {
        std::uint64_t bits = random_();
        double result;
        std::memcpy(&result, &bits, sizeof result);
        return result;
      }
      case 1:
        return static_cast<double>(static_cast<std::int64_t>(random_() % 4000000000) - 2000000000);
      default:
        return static_cast<double>(random_() % 100000) / 100.0;
    }
  }

  std::mt19937_64 random_;
};

TEST(JsonDump, RandomValuesDumpLikeTheLibrary) {
  RandomJson random(20261221);
  for (int i = 0; i < 3000; ++i) {
    const Json value = random.value(4);
    ASSERT_EQ(dumpJson(value), libraryDump(value)) << "value " << i;
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random.text();
    std::string appended;
    appendJsonString(appended, text);
    ASSERT_EQ(appended, libraryDump(Json(text))) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace corvane
