/*
 * Builds transcripts as strings, reads them with the real reader and compares the items with fixed
 * text or with a plain reading that parses whole lines. Most reader tests go through itemsOf and
 * plainItemsOf and compare the dumped JSON, so a difference in a text, a date or the order of
 * items shows. Steps without a time are dated by their number, so a line wrongly counted or
 * skipped also shows in the dates after it. Other tests read a growing or changing text through
 * one cache, which must be kept from read to read. The last group writes transcripts under a
 * temporary home folder and checks how an open chat's items, chat log and note are put together.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "agents/antigravity.h"
#include "agents/claude_lines.h"
#include "agents/convo.h"
#include "agents/transcript_line.h"
#include "harness.h"
#include "plain_transcript.h"
#include "util/json.h"
#include "util/json_scan.h"
#include "util/text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A fixed clock, so that dates worked out from it can be written into the tests as exact numbers.
// It lies in June 2025, before the 2026 timestamps used further down, which therefore also show
// that a line's own time is kept when it is later than the clock.
constexpr std::uint64_t now = 1'750'000'000'000;
// A step without a time of its own is dated this value plus its number within the text that was
// read, counted from 1. The first step gets base + 1, the third base + 3. The 10,000 ms must stay
// equal to what the reader takes off the clock, or every expected date of an undated step is
// wrong.
constexpr std::uint64_t base = now - 10'000;

// Gives a user step of exactly `width` bytes, line feed included, so that tests can work out where
// a line starts by multiplying. The width must be at least 45 bytes plus the digits of the number:
// below that the unsigned subtraction wraps and the string cannot be built.
std::string userLine(std::size_t number, std::size_t width) {
  std::string line =
      R"({"type":"USER_INPUT","content":"m)" + std::to_string(number) + R"(","pad":")";
  // The 3 is for the closing quote, the brace and the line feed. For number 4880 and width 1000
  // the text so far has 46 bytes, so 951 filler bytes follow, and 46 + 951 + 3 = 1000.
  line += std::string(width - line.size() - 3, 'x') + "\"}\n";
  return line;
}

Json readItems(const std::string& text) {
  // The stream holds the same bytes that the size argument names, as with a file that does not
  // change while it is read. The test for a growing file passes a smaller size on purpose and so
  // calls the reader itself.
  std::istringstream file(text);
  return readTranscriptItems(file, text.size(), now);
}

// The items the reader gives for a whole transcript.
Json itemsOf(const std::string& text) {
  return readItems(text);
}

// The reading the reader must equal: every line parsed whole, then interpreted (the oracle).
Json plainItemsOf(std::string_view text) {
  // The false says that the text starts at the start of a line, so its first line counts. A test
  // whose file is cut inside a line must therefore pass the rest after that line here, not the
  // text the reader got.
  return oracle::plainTranscriptItems(text, false, now);
}

TEST(TranscriptReader, LargeFilesAreReadFromTheirLastTwoMillionBytes) {
  std::string text;
  for (std::size_t i = 0; i < 5000; ++i) text += userLine(i, 1000);
  ASSERT_EQ(text.size(), 5'000'000u);
  Json items = itemsOf(text);
  // The tail starts at byte 3,000,000, the start of line 3000, which counts as partial.
  ASSERT_EQ(items.size(), 120u);
  EXPECT_EQ(items[0]["text"], "m4880");
  EXPECT_EQ(items[0]["at"], base + 1880);
  EXPECT_EQ(items[119]["text"], "m4999");
  EXPECT_EQ(items[119]["at"], base + 1999);
}

TEST(TranscriptReader, EarlierPagesAreReadBackToTheStart) {
  std::string text;
  for (std::size_t i = 0; i < 5000; ++i) text += userLine(i, 1000);
  auto texts = [](const NewestItems& page) {
    std::vector<std::string> said;
    for (const ConvoItem& item : page.items) said.push_back(item.text);
    return said;
  };
  // One request for a page: `shown` is how many of the newest items the page must come before,
  // `first` and `last` are the texts at its ends, and `more` is whether older text is still left
  // to read.
  struct PageCase {
    std::size_t shown;
    std::string first, last;
    std::size_t earlier;
    bool more;
  };
  // The tail shows m4880..m4999; each page comes before what is shown, its window grown as needed.
  for (const PageCase& c : std::vector<PageCase>{{120, "m4760", "m4879", 0, true},
                                                 {2000, "m2880", "m2999", 0, true},
                                                 {4880, "m0", "m119", 0, false},
                                                 {4950, "m0", "m49", 0, false}}) {
    // A new stream for every case, as a read moves the stream's position. With 2000 items shown,
    // m3000 to m4999 are passed over and the page is m2880 to m2999, which lies before the last
    // 2,000,000 bytes, so the ordinary tail would not hold it. With 4950 shown just 50 items are
    // left, and the page is short instead of reaching into what is shown.
    std::istringstream file(text);
    NewestItems page = readEarlierItems(file, text.size(), c.shown, now);
    std::vector<std::string> said = texts(page);
    ASSERT_FALSE(said.empty()) << c.shown;
    EXPECT_EQ(said.front(), c.first) << c.shown;
    EXPECT_EQ(said.back(), c.last) << c.shown;
    EXPECT_LE(said.size(), maxConvoItems);
    EXPECT_EQ(page.more, c.more) << c.shown;
  }
  std::istringstream file(text);
  // With all 5000 items shown nothing is left before them. The answer must be an empty page, not
  // the oldest items once more.
  EXPECT_TRUE(readEarlierItems(file, text.size(), 5000, now).items.empty());

  // A short transcript: the page before the shown items counts what is left before it.
  std::string shortText;
  // 300 lines of 100 bytes fit into the window whole. 300 less the 120 shown leaves 180, the page
  // takes the newest 120 of these, m60 to m179, and 60 remain. They are reported as a count in
  // `earlier`, while `more` stays false because the reading already reached the file's start.
  for (std::size_t i = 0; i < 300; ++i) shortText += userLine(i, 100);
  std::istringstream shortFile(shortText);
  NewestItems page = readEarlierItems(shortFile, shortText.size(), 120, now);
  EXPECT_EQ(texts(page).front(), "m60");
  EXPECT_EQ(page.items.size(), 120u);
  EXPECT_EQ(page.earlier, 60u);
  EXPECT_FALSE(page.more);
}

// The limit itself still counts as a whole file. The VIEW_FILE text has 20 bytes, with 979 spaces
// and the line feed 1000, so 2000 lines make exactly 2,000,000 bytes. If the first line were
// dropped as partial here, m0 would be missing and m1 would be dated base + 1. The 1998 filler
// lines are steps without items.
TEST(TranscriptReader, TwoMillionBytesAreReadWhole) {
  std::string text = userLine(0, 1000) + userLine(1, 1000);
  for (std::size_t i = 2; i < 2000; ++i) {
    text += R"({"type":"VIEW_FILE"})" + std::string(979, ' ') + "\n";
  }
  ASSERT_EQ(text.size(), 2'000'000u);
  Json items = itemsOf(text);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["text"], "m0");
  EXPECT_EQ(items[0]["at"], base + 1);
}

TEST(TranscriptReader, ACutTailWithoutLineBreakHasNoItems) {
  // One byte over 2,000,000 once the line feed is taken off, so the read starts inside the line
  // and finds no line break after which a whole line could start. The result must be an empty
  // array, not an error or a broken item.
  std::string line = userLine(1, 2'000'002);
  line.pop_back();
  EXPECT_EQ(itemsOf(line), Json::array());
  // A whole file without a final line break still gives its one line.
  EXPECT_EQ(itemsOf(userLine(7, 100).substr(0, 99))[0]["text"], "m7");
}

// Steps of about `width` bytes that give items of every kind.
std::string mixedSteps(std::size_t count, std::size_t width) {
  std::string text;
  // Every third step is the user's and ends in a bare line feed; the two after it are replies that
  // hold a tool call and a text and end in a carriage return and a line feed. A text of a few
  // steps thus has user, work and text items and both kinds of line end. `pad` sits in a member
  // that the items do not show.
  for (std::size_t i = 0; i < count; ++i) {
    std::string pad(width, 'p');
    text +=
        i % 3 == 0
            ? R"({"type":"USER_INPUT","content":"<USER_REQUEST>ask )" + std::to_string(i) +
                  R"(</USER_REQUEST>","pad":")" + pad + "\"}\n"
            : R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"run","args":{"CommandLine":"go )" +
                  std::to_string(i) + R"(","x":")" + pad + R"("}}],"content":"said )" +
                  std::to_string(i) + "\"}\r\n";
  }
  return text;
}

TEST(TranscriptReader, LinesAcrossReadPiecesReadLikeTheParser) {
  // The tail is read 256 KiB at a time; the shifts put that boundary at every offset of the
  // short lines around it, their "\r" and "\n" included.
  std::string before = mixedSteps(60, 4300);
  std::string around = mixedSteps(4, 10);
  // The shift goes into a first step that gives no items but moves all that follows by one byte a
  // round. With a padding of 10 the longer kind of short line has 125 bytes, so 130 shifts move
  // the text by more than one such line. The last step has no line feed, so the end of the file
  // must close it.
  for (std::size_t shift = 0; shift < 130; ++shift) {
    std::string text = R"({"type":"X","pad":")" + std::string(shift, 'x') + "\"}\n" + before +
                       around + around + "{\"type\":\"USER_INPUT\",\"content\":\"last\"}";
    ASSERT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(text))) << shift;
  }
}

TEST(TranscriptReader, AFileThatGrewWhileReadIsReadToItsEnd) {
  std::string text = mixedSteps(150, 3000);
  // The size given is taken before the file grew by `grown` bytes, while the stream already holds
  // all of it. With 1 just the last line feed lies past the given size; with 300,000 more than a
  // whole 256 KiB piece does. Stopping at the given size would lose the newest steps in the larger
  // cases.
  for (std::size_t grown : {1u, 70'000u, 300'000u}) {
    std::istringstream file(text);
    Json items = readTranscriptItems(file, text.size() - grown, now);
    ASSERT_EQ(dumpJson(items), dumpJson(plainItemsOf(text))) << grown;
  }
}

TEST(TranscriptReader, APartialFirstLineLongerThanAReadPieceIsDropped) {
  // The file is longer than the 2,000,000 bytes read, and all but the last few thousand of them
  // belong to the first line, so several pieces go by without a line feed. What comes after that
  // line must be numbered from 1, which is why reading the rest alone gives the same dates.
  std::string text = userLine(1, 2'400'000) + mixedSteps(30, 100);
  std::string expected = text.substr(text.find('\n') + 1);
  EXPECT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(expected)));
}

TEST(TranscriptReader, OnlyStepsUseUpStepNumbers) {
  // "a" is step 1. The text that is not JSON, the blank line, the array and the object whose type
  // is a number are no steps and use up no number. The CHECKPOINT line is step 2 though it shows
  // nothing, so "b" is step 3 and dated base + 3. The carriage return after "a" must not make its
  // line invalid.
  Json items = itemsOf(
      "{\"type\":\"USER_INPUT\",\"content\":\"a\"}\r\n"
      "not json\n   \n[1]\n{\"type\":7}\n"
      "{\"type\":\"CHECKPOINT\"}\n"
      "{\"type\":\"USER_INPUT\",\"content\":\"b\"}");
  EXPECT_EQ(dumpJson(items), "[{\"at\":" + std::to_string(base + 1) +
                                 ",\"images\":0,\"kind\":\"user\",\"text\":\"a\"},{\"at\":" +
                                 std::to_string(base + 3) +
                                 ",\"images\":0,\"kind\":\"user\",\"text\":\"b\"}]");
}

// Lines where a quick reading could go wrong; the scanner must read each exactly like the parser.
const std::vector<std::string> trickyLines = {
    R"({"type":"USER_INPUT","content":"a"})",
    R"({"type":"X","type":"USER_INPUT","content":"dup","content":"last"})",
    R"({"type":"USER_INPUT","type":5,"content":"a"})",
    R"({"type":"A","\u0074ype":"USER_INPUT","con\u0074\u0065nt":"two","\u0074ype\n":"B"})",
    "{\"tool_c\\u0061lls\":[{\"name\":\"t\",\"args\":{}}],\t\"type\":\"PLANNER_RESPONSE\"}",
    R"({"t\u0079pe":"PLANNER_\u0052ESPONSE","cont\u0065nt":"esc\"aped\\ \u00e9 \ud83d\ude00"})",
    R"({"type":"A","n":[-0.5e-3,0,1E+2,12345678901234567890123,true,false,null]})",
    R"({"type":"A","n":1e400})",
    R"({"type":"A","n":-1e-400})",
    R"({"type":"A","n":01})",
    R"({"type":"A","n":1.})",
    R"({"type":"A","n":-})",
    R"({"type":"A","n":.5})",
    R"({"type":"A"} x)",
    "{\"type\":\"A\"}\0junk"s,
    "{\"type\":\"A\",\"s\":\"a\0b\"}"s,
    "\0{\"type\":\"A\"}"s,
    // Read again once repaired: bytes that are not UTF-8 with a NUL after the document, and a
    // NUL after which the text nests deeper than the parser takes (judged on the whole line).
    "{\"type\":\"USER_INPUT\",\"content\":\"\xff bad\"}\0\xfe"s,
    "{\"type\":\"USER_INPUT\",\"content\":\"deep\"}\0"s + std::string(513, '['),
    "{\"type\":\"USER_INPUT\",\"content\":\"shallow\"}\0"s + std::string(512, '['),
    "{\"type\":\"USER_INPUT\",\"content\":\"\xff ok\xe2\x82\"}",
    "{\"type\":\"USER_INPUT\"\xff}",
    R"({"type":"A","s":"\ud800"})",
    R"({"type":"A","s":"\udc00x"})",
    R"({"type":"A","s":"\ud800\u0041"})",
    "{\"type\":\"A\",\"s\":\"tab\there\"}",
    R"({"type":"A","s":"\x"})",
    R"({"type":"A","s":"\u12g4"})",
    "{\"type\":\"A\",\"d\":" + std::string(511, '[') + std::string(511, ']') + "}",
    "{\"type\":\"A\",\"d\":" + std::string(512, '[') + std::string(512, ']') + "}",
    "\xEF\xBB\xBF{\"type\":\"A\"}",
    " \t{\"type\":\"A\"} \t",
    "\u00a0{\"type\":\"A\"}",
    R"([{"type":"A"}])",
    R"("type")",
    "{}",
    R"({"type":null})",
    R"({"type":"A",})",
    R"({"type":"A" "b":1})",
    R"({"type":"A","b":{"c":[1,{"d":"}"}]}})",
    R"({"type":"A","b":tru})",
    R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"a","args":{"path":"p1","path":"p2"}},{"name":"b","name":"","args":{}},{"name":"c","args":{"b\u0061":" \"q\" \n r","a":5}}],"tool_calls":[{"name":"last","args":{"zeta":"z","alpha":" ","Path":"\"P\""}}]})",
    R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"n","args":{"command":"x"},"args":"s"},[],"s",{"args":{}}],"content":"  after  "})",
    R"({"type":"PLANNER_RESPONSE","tool_calls":[ { "name" : "sp" , "args" : { "query" : "q" } } ] , "content" : 5 })",
};

TEST(TranscriptReader, ScannerReadsTrickyLinesLikeTheParser) {
  for (const std::string& line : trickyLines) {
    // The sentinel makes the judgement on the line before it visible even when that line gives no
    // items. If the line counts as a step, the sentinel is step 2 and dated base + 2; if not, it
    // is step 1 and dated base + 1. It also shows that reading goes on properly after a broken
    // line.
    std::string text = line + "\n{\"type\":\"USER_INPUT\",\"content\":\"sentinel\"}\n";
    EXPECT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(text))) << line;
  }
}

// Lines of `lines` with a few random edits each, followed by a sentinel step.
void expectDamagedLinesReadLikeTheParser(const std::vector<std::string>& lines, unsigned seed) {
  // The standard fixes the sequence of this generator for a given seed, so a run that fails fails
  // again on the same line, and the message shows that line.
  std::mt19937 random(seed);
  // Mostly characters with a meaning in JSON or in its numbers and escapes, so that one edit is
  // likely to change how the line is read. The bytes above 0x7f can break or complete a UTF-8
  // character, and a line feed splits the line into two that are then judged apart.
  const std::string damage = "\"\\{}[],: 0e-+.u\x01\xff\xc3\xa9\n\r";
  for (int round = 0; round < 3000; ++round) {
    std::string line = lines[random() % lines.size()];
    // One to three edits, each replacing, inserting or erasing one byte. The check for an empty
    // line is needed because erasing can use up a short one, such as the two bytes of "{}", and
    // the position is then taken modulo a size of zero.
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && !line.empty(); --edits) {
      std::size_t at = random() % line.size();
      char c = damage[random() % damage.size()];
      switch (random() % 3) {
        case 0:
          line[at] = c;
          break;
        case 1:
          line.insert(at, 1, c);
          break;
        default:
          line.erase(at, 1);
      }
    }
    std::string text = line + "\n{\"type\":\"USER_INPUT\",\"content\":\"sentinel\"}\n";
    // The ASSERT leaves this helper at the first difference, so one fault does not print thousands
    // of messages. It is allowed here because the function returns nothing.
    ASSERT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(text))) << line;
  }
}

TEST(TranscriptReader, ScannerReadsDamagedLinesLikeTheParser) {
  expectDamagedLinesReadLikeTheParser(trickyLines, 7);
}

// Pieces of string text the scanner reads 64 bytes at a time: escapes, runs of backslashes,
// multi-byte characters, bytes that are not UTF-8 and control characters.
const std::vector<std::string> stringPieces = {
    "\\n",          "\\\"",           "\\\\",         "\\/",
    "\\u00e9",      "\\ud83d\\ude00", "\\ud83d",      "\\ude00",
    "\\ud83dx",     "\\u12",          "\\x",          "\\\\\\",
    "\\\\\\\\\\\"", "\xc3\xa9",       "\xe2\x82\xac", "\xf0\x9f\x98\x80",
    "\xff",         "\xe2\x82",       "\xc0\xaf",     "\xed\xa0\x80",
    "\x01",         "\x1f",           "\t",           "\x7f",
    "\"",
};

// A step line whose content starts `offset` bytes into the string, then holds `piece`.
std::string lineWithPiece(std::size_t offset, const std::string& piece, std::size_t after) {
  return R"({"type":"USER_INPUT","content":")" + std::string(offset, 'a') + piece +
         std::string(after, 'b') + R"(","z":1})";
}

TEST(TranscriptReader, ScannerReadsEveryPieceAtEveryOffsetLikeTheParser) {
  for (const std::string& piece : stringPieces) {
    std::string text;
    // The content starts 32 bytes into the line, so offset 32 puts the piece at byte 64. 140
    // offsets are more than two blocks of 64 bytes, so a piece meets every place in a block at
    // least twice, including those where it is split between two. The first line ends 0 to 6 bytes
    // after the piece, the second has over a block of plain text behind it.
    for (std::size_t offset = 0; offset < 140; ++offset) {
      text += lineWithPiece(offset, piece, offset % 7) + "\n";
      text += lineWithPiece(offset, piece, 70) + "\n";
    }
    ASSERT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(text))) << piece;
  }
}

TEST(TranscriptReader, ScannerReadsLongMixedStringsLikeTheParser) {
  std::mt19937 random(11);
  for (int round = 0; round < 400; ++round) {
    std::string body;
    for (int pieces = static_cast<int>(random() % 60); pieces > 0; --pieces) {
      // Mostly valid pieces, so that most lines are read to their end.
      std::size_t limit = random() % 4 == 0 ? stringPieces.size() : 15;
      body += random() % 3 == 0 ? std::string(random() % 40, 'x') : stringPieces[random() % limit];
    }
    // In the first form the content comes before the type, so the string is passed before it is
    // known what kind of step it belongs to. The second puts the same body into two arguments and
    // the reply's text; a body that ends its string early then damages the line at its first copy.
    std::string line =
        random() % 2 == 0
            ? R"({"content":")" + body + R"(","type":"PLANNER_RESPONSE"})"
            : R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"t","args":{"x":")" + body +
                  R"(","command":")" + body + R"("}}],"content":")" + body + R"("})";
    std::string text = line + "\n{\"type\":\"USER_INPUT\",\"content\":\"sentinel\"}\n";
    ASSERT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(text))) << line;
  }
}

// Text for the line checks that read a whole line 64 bytes at a time: characters that mean
// something outside strings, backslash runs before quotes, and control bytes.
const std::vector<std::string> linePieces = {
    // These keep a string valid...
    "{", "}", "[", "]", ",", ":", "\\\"", "\\\\", "\\\\\\\"", "\\n", "\\t", "\\/", "\\u001b",
    "\\ud83d\\ude00", "\xc3\xa9",
    // ...and these end it, are left to the string by string check, or are refused.
    "\\\\\\\\\"", "\"", "\\", "\\\\\\", "\t", "\r", "\x01", "\xff", "\\ud83d", "\\ude00", "\\u12",
    "\\x", "\",\"", "\":\"", "\"}", "\"],\"", "\":{\"", "\":[\"", "\\\"}"};
// The number of pieces in the first group of linePieces, those that keep a string valid. Random
// picks below it are meant to leave a line whole, so a piece added to or taken from that group
// must change this number, and new pieces of the other kind belong after the group.
constexpr std::size_t validLinePieces = 15;

// A planner step whose strings hold `body` at every block offset that `offset` gives, with
// white space, control bytes or other values between members now and then.
std::string lineAround(std::size_t offset, const std::string& body, const std::string& between) {
  // The body appears four times: in a member without meaning for the items, in the argument a tool
  // call is shown by, in a string nested within an array, and in the reply's text. `offset` shifts
  // the first copy and with it all later ones. `between` must be empty, white space or whole
  // members with their comma if the line is to stay valid.
  return R"({"type":"PLANNER_RESPONSE",)" + between + R"("x":")" + std::string(offset, 'a') + body +
         R"(","tool_calls":[{"name":"t","args":{"command":")" + body + R"(",)" + between +
         R"("n":[1,{"k":")" + body + R"("}]}}],"content":")" + body + std::string(offset % 5, 'c') +
         "\"}";
}

TEST(TranscriptReader, WholeLineChecksReadLikeTheParserAtEveryBlockOffset) {
  const std::vector<std::string> betweens = {"", " ", "\t", "\r", "\x01", "\"q\":\"\t\","};
  for (const std::string& piece : linePieces) {
    std::string text;
    // 130 offsets cover each place in a 64-byte block at least twice. The six fillers between
    // members take turns, so every one is met at 21 or 22 different offsets. The second line puts
    // 0 to 69 plain bytes before two copies of the piece, which makes pieces touch each other, as
    // with two backslash runs that become one.
    for (std::size_t offset = 0; offset < 130; ++offset) {
      const std::string& between = betweens[offset % betweens.size()];
      text += lineAround(offset, piece, between) + "\n";
      text += lineAround(offset, std::string(offset % 70, 'b') + piece + piece, "") + "\n";
    }
    ASSERT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(text))) << piece;
  }
}

TEST(TranscriptReader, BackslashRunsAcrossBlocksReadLikeTheParser) {
  // Runs of backslashes that end at, or reach over, a block's end, before a quote or not, and
  // lines that end inside a run.
  std::string text;
  for (std::size_t run : {1, 2, 3, 4, 5, 6, 63, 64, 65, 128, 129}) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      std::string slashes(run, '\\');
      std::string head = R"({"type":"USER_INPUT","content":")" + std::string(offset, 'a');
      // Whether the run is odd or even decides the line. After one backslash the first quote is
      // escaped and the second closes the string, so the line is a valid step. After two, the text
      // ends in a backslash, the first quote closes the string and the second is one too many. A
      // scanner that loses count at a block's end turns one into the other.
      text += head + slashes + "\"\"}\n";
      // The later string holds twice the run, which is always even, so the quote behind it closes
      // the string. The line is thus valid for the odd runs and broken for the even ones, where
      // the x follows a closed string.
      text += head + slashes + "\"x\",\"z\":\"" + slashes + slashes + "\"}\n";
      // The line ends inside the string, so the run's last backslash stands right before the line
      // feed. It must not reach over into the next line, whose judgement would then be wrong too.
      text += head + slashes + "\n";
      // Here the document is complete and the backslashes come after it, outside any string, where
      // they make the line invalid.
      text += head + "\"}" + slashes + "\n";
    }
  }
  EXPECT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(text)));
}

TEST(TranscriptReader, StringsPassedOverForItemsReadLikeTheParserAtEveryBlockOffset) {
  // Strings the items' walk passes over (a tool call's other arguments, a tool result before a
  // text block, a reply's message before its content) with runs of backslashes and escaped
  // quotes that end at, or reach over, a block's end, and near the end of what is walked.
  std::string text;
  for (std::size_t run = 1; run <= 4; ++run) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      std::string slashes(run, '\\');
      // The run is followed by one more backslash and a quote. With a run of 2 that is three
      // backslashes, so the quote is escaped and the string goes on to the end; with a run of 1 it
      // is two, so the quote closes the string early and the line is broken. The run at the end is
      // doubled, hence even, and leaves the closing quote in force.
      std::string skipped =
          std::string(offset, 'a') + slashes + "\\\"" + std::string(70, 'b') + slashes + slashes;
      text += R"({"type":"PLANNER_RESPONSE","tool_calls":[{"args":{"zz":")" + skipped +
              R"(","command":"c)" + std::to_string(offset) + R"("},"name":"n"}]})" + "\n";
      text +=
          R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
          skipped + R"("},{"type":"text","text":"t)" + std::to_string(offset) + R"("}]}})" + "\n";
      text += R"({"type":"assistant","message":{"model":")" + skipped +
              R"(","id":"m","content":[{"type":"text","text":"r"}]}})" + "\n";
      text +=
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"zz":")" +
          skipped + R"("}}]}})" + "\n";
    }
  }
  Json items = itemsOf(text);
  EXPECT_EQ(dumpJson(items), dumpJson(plainItemsOf(text)));
  // Two empty results would also be equal, so this makes sure that the comparison was made on
  // lines that do give items.
  EXPECT_GT(items.size(), 100u);
}

TEST(TranscriptReader, RandomLinesOfStructuralTextReadLikeTheParser) {
  std::mt19937 random(13);
  for (int round = 0; round < 1500; ++round) {
    std::string body;
    for (int pieces = static_cast<int>(random() % 40); pieces > 0; --pieces) {
      // Mostly pieces that keep the line valid, so that most lines are read to their end.
      std::size_t limit = random() % 4 == 0 ? linePieces.size() : validLinePieces;
      body += random() % 3 == 0 ? std::string(random() % 70, 'x') : linePieces[random() % limit];
    }
    // The offset stays below 64, one block, as the random body itself already moves the later
    // strings about. In about one line of five there is white space between members.
    std::string line = lineAround(random() % 64, body, random() % 5 == 0 ? " \t " : "");
    std::string text = line + "\n{\"type\":\"USER_INPUT\",\"content\":\"sentinel\"}\n";
    ASSERT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(text))) << line;
  }
}

TEST(TranscriptReader, LongLinesAcrossReadPiecesReadLikeTheParser) {
  // Lines longer than a read piece whose strings, escapes and structure cross the piece
  // boundaries at many offsets.
  std::string body;
  // The body ends up a little over 150,000 bytes and lineAround repeats it four times, so a line
  // has over 600,000 bytes and spans several pieces of 256 KiB. Two such lines stay below the
  // 2,000,000 bytes that are read, so nothing is cut off and the plain reading of the whole text
  // is the right comparison. The filler length changes from 0 to 66, so the pieces do not fall
  // into a fixed rhythm.
  for (int i = 0; body.size() < 150'000; ++i) {
    body += linePieces[i % validLinePieces] + std::string(static_cast<std::size_t>(i % 67), 'y');
  }
  for (std::size_t shift = 0; shift < 100; shift += 7) {
    std::string text = R"({"type":"X","pad":")" + std::string(shift, 'x') + "\"}\n" +
                       lineAround(shift, body, "") + "\n" + lineAround(shift + 1, body, " ") +
                       "\n{\"type\":\"USER_INPUT\",\"content\":\"last\"}";
    Json plain = plainItemsOf(text);
    ASSERT_GT(plain.size(), 2u);  // the long lines are steps with items
    ASSERT_EQ(dumpJson(itemsOf(text)), dumpJson(plain)) << shift;
  }
}

TEST(TranscriptReader, TheNewestItemsOfALongTranscriptMatchTheWholeReading) {
  std::mt19937 random(5);
  const std::vector<std::string> steps = {
      R"({"type":"USER_INPUT","content":"<USER_REQUEST>ask</USER_REQUEST>"})",
      R"({"type":"USER_INPUT","content":"<ADDITIONAL_METADATA>only</ADDITIONAL_METADATA>"})",
      R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"run","args":{"command":"ls"}}]})",
      R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"w","args":{}}],"content":"said"})",
      R"({"type":"PLANNER_RESPONSE","content":"  "})",
      R"({"type":"RUN_COMMAND","output":"x"})",
      "{\"type\":\"USER_INPUT\",\"content\":\"bad \xff byte\"}",
      "{\"type\":\"PLANNER_RESPONSE\",\"tool_calls\":[{\"name\":\"\xc3\",\"args\":{}}]}",
      "{\"type\":\"USER_INPUT\",\"content\":\"nul after\"}\0x"s,
      "not json",
  };
  for (int round = 0; round < 20; ++round) {
    std::string text;
    for (int line = 0; line < 600; ++line) {
      // Long stretches without user items make the newest items reach far back.
      std::size_t pick = random() % steps.size();
      // Three of the ten steps are user lines. In odd rounds seven of eight of those drawn are
      // left out, so about 22 remain of some 180 in 600 draws. In even rounds all of them stay,
      // and the newest items are found close to the end.
      if (round % 2 == 1 && (pick == 0 || pick == 6 || pick == 8) && random() % 8 != 0) continue;
      text += steps[pick] + "\n";
    }
    Json items = itemsOf(text);
    ASSERT_EQ(dumpJson(items), dumpJson(plainItemsOf(text))) << round;
  }
}

// A transcript that grows, gets an unfinished line, is rewritten, cut short or replaced: each
// read through one cache must give what a read without it gives.
TEST(TranscriptReader, ReadsThroughTheCacheEqualFreshReads) {
  std::mt19937 random(17);
  const std::vector<std::string> steps = {
      R"({"type":"USER_INPUT","content":"<USER_REQUEST>ask</USER_REQUEST>"})",
      R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"run","args":{"command":"ls"}}]})",
      R"({"type":"PLANNER_RESPONSE","content":"said \"this\""})",
      R"({"type":"RUN_COMMAND","output":"x"})",
      "{\"type\":\"USER_INPUT\",\"content\":\"bad \xff byte\"}",
      "not json",
  };
  auto filler = [&] {
    return R"({"type":"RUN_COMMAND","output":")" + std::string(100'000 + random() % 300'000, 'o') +
           "\"}\n";
  };
  // One cache for all rounds, as its leftover state from earlier texts is what is tested: `text`
  // is changed in place, and the cache must notice by itself which part of what it holds is still
  // true.
  TranscriptReadCache cache;
  std::string text;
  std::size_t longest = 0;
  for (int round = 0; round < 200; ++round) {
    switch (random() % 10) {
      case 0: {  // an unfinished line, a step already or not yet, which later appends continue
        const std::string& step = steps[random() % steps.size()];
        // Either a whole step without its line feed or its first 1 to 20 bytes. What a later round
        // appends goes on the same line, so a step that was already shown can turn into a broken
        // line and must then disappear.
        text += random() % 2 == 0 ? step : step.substr(0, 1 + random() % 20);
        break;
      }
      case 1:  // one byte changed somewhere in the newest two million
        // An empty text has no byte to change, and the position below would be taken modulo zero.
        // The change stays within the part that is read, as one before it could not be seen by
        // either read. A line feed among the new bytes splits a line, and replacing a line feed
        // joins two.
        if (!text.empty()) {
          std::size_t from =
              text.size() > transcriptTailBytes ? text.size() - transcriptTailBytes : 0;
          text[from + random() % (text.size() - from)] = "x\n{\"}"[random() % 5];
        }
        break;
      case 2:  // cut short
        // Cuts 0 to 65,535 bytes, but no more than there are. The + 1 lets the cut take the whole
        // text and keeps the modulus from being zero when the text is already empty.
        text.resize(text.size() - random() % std::min<std::size_t>(text.size() + 1, 65'536));
        break;
      case 3:  // replaced
        // Chosen in about one round of eighty. More often would start the text again too soon for
        // it to outgrow the tail, which the check after the loop asks for.
        if (random() % 8 == 0) text = filler();
        break;
      case 4:
      case 5:
        text += filler();
        break;
      default:
        for (int lines = 1 + static_cast<int>(random() % 6); lines > 0; --lines) {
          text += steps[random() % steps.size()] + (random() % 10 == 0 ? "\r\n" : "\n");
        }
    }
    // Each read gets its own stream, as reading moves the position. Both use the same clock, but
    // the clock goes on by 1 ms a round: undated steps are dated from it, so items kept in the
    // cache must not keep the dates of an earlier read.
    std::istringstream cachedFile(text), freshFile(text);
    Json cached = readTranscriptItems(cachedFile, text.size(), now + round, cache);
    Json fresh = readTranscriptItems(freshFile, text.size(), now + round);
    ASSERT_EQ(dumpJson(cached), dumpJson(fresh)) << "round " << round << ", " << text.size();
    // The text also shrinks and is replaced, so its final size says nothing about how far it got.
    // The largest size is kept to prove that it passed 3,000,000 bytes, a full million more than
    // one read takes in.
    longest = std::max(longest, text.size());
  }
  // The tail moved along the file as it grew.
  EXPECT_GT(longest, transcriptTailBytes + 1'000'000);
}

TEST(TranscriptReader, AnUnfinishedLineThatOutgrowsTheCachedTailIsReadAfresh) {
  // The cached tail's last line feed ends up before the start of the next tail.
  std::string text = userLine(1, 1000);
  while (text.size() < 1'100'000) text += userLine(text.size(), 1000);
  // The lines before end at byte 1,100,000 and this line brings the text to 2,100,032 bytes. The
  // first read therefore starts at byte 100,032 and its last line feed is the one just before this
  // line.
  text += R"({"type":"USER_INPUT","content":")" + std::string(1'000'000, 'a');
  TranscriptReadCache cache;
  std::istringstream first(text);
  readTranscriptItems(first, text.size(), now, cache);
  // The text now has 3,150,135 bytes, so the tail starts at byte 1,150,135, after the line feed
  // the cache knew and inside the long line. Nothing cached can be continued from there. The long
  // line is dropped as partial, though it is now complete, and the one short line behind it
  // remains.
  text += std::string(1'050'000, 'a') + "\"}\n" + userLine(7, 100);
  std::istringstream second(text);
  Json items = readTranscriptItems(second, text.size(), now, cache);
  EXPECT_EQ(dumpJson(items), dumpJson(itemsOf(text)));
  ASSERT_EQ(items.size(), 1u);
}

// Claude Code lines: "timestamp" at second n of 2026.
constexpr std::uint64_t t2026 = 1'767'225'600'000;
// Gives the bare member without a comma or brace, so the caller adds these. ts(5) is dated t2026 +
// 5000, that is 1767225605000. Seconds must be 0 to 59, which is why callers that count lines pass
// the count modulo 60.
std::string ts(int second) {
  return R"("timestamp":"2026-01-01T00:00:)" + std::string(second < 10 ? "0" : "") +
         std::to_string(second) + R"(.000Z")";
}

struct ClaudeCase {
  const char* name;
  std::string lines;
  std::string items;
};

TEST(ClaudeTranscript, LinesBecomeItems) {
  // In the first case the calls at seconds 3 and 5 become one work item from 1767225603000 to
  // 1767225605000, as the tool result between them does not end it. The two lines of reply m3 are
  // joined to "Two files. Done.". In the last case a reply dated 2020 is moved to 1 ms after the
  // item before it, and "new" is dated 1767225600001 because the line without items before it
  // already has 1767225600000.
  const std::vector<ClaudeCase> cases = {
      {"a print-mode chat with a tool run",
       R"({"type":"queue-operation","operation":"enqueue","content":"run it",)" + ts(0) + "}\n" +
           R"({"type":"user","message":{"role":"user","content":"run it"},"uuid":"u1","isSidechain":false,)" +
           ts(1) + "}\n" + R"({"type":"attachment","attachment":{"type":"date"},)" + ts(1) + "}\n" +
           R"({"type":"assistant","message":{"id":"m1","role":"assistant","content":[{"type":"text","text":"Let me look."}]},)" +
           ts(2) + "}\n" +
           R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la","description":"List files"}}]},)" +
           ts(3) + "}\n" +
           R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a\nb"}]},)" +
           ts(4) + "}\n" +
           R"({"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","name":"Read","input":{"file_path":"/w/a.txt"}}]},)" +
           ts(5) + "}\n" +
           R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"file"}]}]},)" +
           ts(6) + "}\n" + R"({"type":"api-request-blob","message":")" + std::string(5000, 'b') +
           R"(","sessionId":"s"})" + "\n" +
           R"({"type":"assistant","message":{"id":"m3","content":[{"type":"thinking","thinking":"hmm"}]},)" +
           ts(7) + "}\n" +
           R"({"type":"assistant","message":{"id":"m3","content":[{"type":"text","text":"Two files."}]},)" +
           ts(8) + "}\n" +
           R"({"type":"assistant","message":{"id":"m3","content":[{"type":"text","text":" Done. "}]},)" +
           ts(9) + "}\n" + R"({"type":"last-prompt","lastPrompt":"run it"})" + "\n",
       R"([{"at":1767225601000,"images":0,"kind":"user","text":"run it"},)"
       R"({"at":1767225602000,"kind":"text","text":"Let me look."},)"
       R"({"at":1767225603000,"end":1767225605000,"kind":"work","tools":[{"description":"List files","name":"Bash","text":"ls -la"},{"name":"Read","text":"/w/a.txt"}]},)"
       R"({"at":1767225608000,"kind":"text","text":"Two files. Done."}])"},
      {"meta, sidechain and command lines are not shown; images are counted",
       R"({"type":"user","isMeta":true,"message":{"content":"<local-command-caveat>Caveat</local-command-caveat>"},)" +
           ts(1) + "}\n" +
           R"({"type":"user","message":{"content":"<command-name>/clear</command-name>\n<command-message>clear</command-message>"},)" +
           ts(2) + "}\n" +
           R"({"type":"user","message":{"content":"<bash-stdout>a.txt</bash-stdout><bash-stderr></bash-stderr>"},)" +
           ts(2) + "}\n" +
           R"({"type":"user","isSidechain":true,"message":{"content":"sub task"},)" + ts(3) +
           "}\n" +
           R"({"type":"assistant","isSidechain":true,"message":{"id":"s1","content":[{"type":"text","text":"sub reply"}]},)" +
           ts(4) + "}\n" +
           R"({"type":"user","message":{"content":[{"type":"text","text":"<system-reminder>ctx</system-reminder>look at this"},{"type":"image","source":{"type":"base64","data":"AAAA"}},{"type":"image","source":{}}]},)" +
           ts(5) + "}\n" +
           R"({"type":"user","isMeta":"true","message":{"content":[{"type":"image","source":{}}]},)" +
           ts(6) + "}\n",
       R"([{"at":1767225605000,"images":2,"kind":"user","text":"look at this"},)"
       R"({"at":1767225606000,"images":1,"kind":"user","text":""}])"},
      {"a message handed over by a Stop hook shows as the user's; other meta lines do not",
       R"({"type":"user","isMeta":true,"hookFeedback":{"event":"Stop"},"message":{"role":"user","content":"Stop hook feedback:\nAlso check the tests"},)" +
           ts(1) + "}\n" +
           R"({"type":"user","isMeta":true,"message":{"content":"Stop hook feedback: no line break"},)" +
           ts(2) + "}\n" +
           R"({"type":"assistant","isMeta":true,"message":{"id":"a","content":"Stop hook feedback:\nnot a user's"},)" +
           ts(3) + "}\n" +
           R"({"type":"user","isMeta":true,"message":{"content":[{"type":"text","text":"Stop hook feedback:\nblocks"}]},)" +
           ts(4) + "}\n",
       R"([{"at":1767225601000,"images":0,"kind":"user","text":"Also check the tests"}])"},
      // Cut from real transcripts: the Stop hook's additional context (its run's record, the
      // context, the hooks' summary), the idle waiter's wake, and a block decision's feedback.
      {
          "a message handed over from the page shows once, as the user's, from Corvane",
          R"({"parentUuid":"d1","isSidechain":false,"attachment":{"type":"hook_success","hookName":"Stop","toolUseID":"t1","hookEvent":"Stop","content":"","stdout":"{\"hookSpecificOutput\":{\"additionalContext\":\"The user sent this from the Corvane page: Also check the tests\",\"hookEventName\":\"Stop\"}}","stderr":"","exitCode":0,"command":"corvane_hook","durationMs":26},"type":"attachment","uuid":"a1",)" +
              ts(1) + "}\n" +
              R"({"parentUuid":"a1","isSidechain":false,"attachment":{"type":"hook_additional_context","content":["The user sent this from the Corvane page: Also check the tests\n\nand the docs"],"hookName":"Stop","toolUseID":"t1","hookEvent":"Stop"},"type":"attachment","uuid":"a2",)" +
              ts(1) +
              R"(,"rendered":[{"content":"<system-reminder>\nStop hook additional context: The user sent this from the Corvane page: Also check the tests\n\nand the docs\n</system-reminder>"}],"renderedRole":"system"})" + "\n" + R"({"parentUuid":"a2","isSidechain":false,"type":"system","subtype":"stop_hook_summary","hookCount":2,"hookErrors":[],"hookAdditionalContext":["The user sent this from the Corvane page: Also check the tests\n\nand the docs"],"preventedContinuation":false,"stopReason":"","hasOutput":true,"level":"suggestion",)" + ts(1) + "}\n" + R"({"type":"attachment","attachment":{"type":"hook_additional_context","content":["Lint is clean",7,"The user sent this from the Corvane page:   "],"hookName":"Stop","hookEvent":"Stop"},)" + ts(2) + "}\n" + R"({"type":"attachment","attachment":{"type":"hook_additional_context","content":["The user sent this from the Corvane page: another event's"],"hookEvent":"UserPromptSubmit"},)" + ts(2) + "}\n" + R"({"type":"attachment","isSidechain":true,"attachment":{"type":"hook_additional_context","content":["The user sent this from the Corvane page: a subagent's"],"hookEvent":"Stop"},)" + ts(2) + "}\n" + R"({"isSidechain":false,"promptId":"p2","type":"user","message":{"role":"user","content":"<task-notification>\n<summary>Message from Corvane</summary>\n</task-notification>\n<system-reminder>\nThe user sent this from the Corvane page: Woken </system-reminder> up\n</system-reminder>"},)" + ts(3) + R"(,"permissionMode":"auto","origin":{"kind":"task-notification","producer":"session-task"},"promptSource":"system","rowSource":"recorded","turnOrigin":"task_notification"})" + "\n" +
              R"({"type":"user","isMeta":true,"hookFeedback":{"event":"Stop","text_at":20},"rowSource":"hook","message":{"role":"user","content":"Stop hook feedback:\nThe user sent this from the Corvane page: Blocked form"},)" +
              ts(4) + "}\n",
          R"([{"at":1767225601000,"images":0,"kind":"user","source":"corvane","text":"Also check the tests\n\nand the docs"},)"
          R"({"at":1767225603000,"images":0,"kind":"user","source":"corvane","text":"Woken </system-reminder> up"},)"
          R"({"at":1767225604000,"images":0,"kind":"user","source":"corvane","text":"Blocked form"}])"},
      {"lines the CLI wrote itself are markers, not the person's words",
       R"({"type":"user","isCompactSummary":true,"isVisibleInTranscriptOnly":true,"message":{"role":"user","content":"This session is being continued from a previous conversation.\n<system-reminder>\nx</system-reminder>\nSummary: fixed the build."},)" +
           ts(1) + "}\n" +
           R"({"type":"user","origin":{"kind":"task-notification"},"message":{"role":"user","content":"<task-notification>\n<task-id>b1</task-id>\n<summary>Agent \"tests\" completed</summary>\n</task-notification>"},)" +
           ts(2) + "}\n" +
           R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"<agent-message from=\"x\">hi</agent-message>"}]},)" +
           ts(3) + "}\n" +
           R"({"type":"user","origin":{"kind":"scheduled-task"},"message":{"content":"run the nightly check"},)" +
           ts(4) + "}\n" +
           R"({"type":"user","rowSource":"harness","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]},)" +
           ts(5) + "}\n" +
           R"({"type":"user","origin":{"kind":"human"},"promptSource":"typed","message":{"content":"<wakeful> is a word; [typed] too"},)" +
           ts(6) + "}\n" +
           R"({"type":"user","rowSource":"harness","message":{"content":"[one] and [two]"},)" +
           ts(7) + "}\n" +
           R"({"type":"user","isCompactSummary":false,"origin":"human","message":{"content":"[Request interrupted by user]"},)" +
           ts(8) + "}\n",
       R"([{"at":1767225601000,"detail":"This session is being continued from a previous conversation.\n\nSummary: fixed the build.","kind":"marker","text":"conversation compacted"},)"
       R"({"at":1767225602000,"detail":"<task-notification>\n<task-id>b1</task-id>\n<summary>Agent \"tests\" completed</summary>\n</task-notification>","kind":"marker","text":"Agent \"tests\" completed"},)"
       R"({"at":1767225603000,"detail":"<agent-message from=\"x\">hi</agent-message>","kind":"marker","text":"agent message"},)"
       R"({"at":1767225604000,"detail":"run the nightly check","kind":"marker","text":"scheduled task"},)"
       R"({"at":1767225605000,"kind":"marker","text":"Request interrupted by user for tool use"},)"
       R"({"at":1767225606000,"images":0,"kind":"user","text":"<wakeful> is a word; [typed] too"},)"
       R"({"at":1767225607000,"images":0,"kind":"user","text":"[one] and [two]"},)"
       R"({"at":1767225608000,"images":0,"kind":"user","text":"[Request interrupted by user]"}])"},
      {"broken lines are skipped and dates never go back",
       R"({"type":"user","message":{"content":"no time"}})"
       "\n"
       R"({"type":"assistant","message":{"id":"r","content":[{"type":"text","text":"trunc)"
       "\n"
       R"({"type":"assistant","message":{"id":"r","content":[{"type":"text","text":"old"}]},"timestamp":"2020-01-01T00:00:00Z"})"
       "\n"
       R"({"type":"assistant","message":"not an object",)" +
           ts(0) + "}\n" +
           R"({"type":"assistant","message":{"id":"r2","content":[{"type":"text","text":"new"}]},"timestamp":"2026-01-01T01:00:00+01:00"})"
           "\n"
           R"({"type":"user","message":{"content":"cut)",
       "[{\"at\":" + std::to_string(base + 1) +
           R"(,"images":0,"kind":"user","text":"no time"},{"at":)" + std::to_string(base + 2) +
           R"(,"kind":"text","text":"old"},{"at":1767225600001,"kind":"text","text":"new"}])"},
  };
  // The plain reading is held against the written items as well. The random tests can show just
  // that the two readings agree, so a rule that both got wrong would pass there and has to be
  // caught here.
  for (const ClaudeCase& c : cases) {
    EXPECT_EQ(dumpJson(itemsOf(c.lines)), c.items) << c.name;
    EXPECT_EQ(dumpJson(plainItemsOf(c.lines)), c.items) << c.name;
  }
}

TEST(ClaudeTranscript, ToolLinesShowWhatTheToolDoesToWhat) {
  // `name` and `input` go into the line unescaped, so the input must be valid JSON text. `tool` is
  // the exact dump of the tool, its keys in alphabetical order.
  struct ToolCase {
    std::string name;
    std::string input;  // the tool_use block's "input"
    std::string tool;   // the tool as the item holds it
  };
  // A command is shown before a description, which is kept beside it if it says something else;
  // the quoted case has the same text in both and shows it once. Without a command the description
  // becomes the text. Of several lines the first is shown with an ellipsis, and 200 characters are
  // cut to 140 and an ellipsis. A file_path that is a number is passed over and the path is used.
  const std::vector<ToolCase> cases = {
      {"Bash", R"({"command":"ls -la","description":"List files"})",
       R"({"description":"List files","name":"Bash","text":"ls -la"})"},
      {"Bash", R"({"command":"  cd w &&\n  make  ","description":" Build\nit "})",
       R"({"description":"Build …","name":"Bash","text":"cd w && …"})"},
      {"Bash", R"({"description":"Only a description"})",
       R"({"name":"Bash","text":"Only a description"})"},
      {"Bash", R"({"command":"\"quoted\" arg","description":"\"quoted\" arg"})",
       R"({"name":"Bash","text":"\"quoted\" arg"})"},
      {"Edit", R"({"file_path":"/w/a.cpp","old_string":"x","new_string":"y"})",
       R"({"name":"Edit","text":"/w/a.cpp"})"},
      {"Write", R"({"content":"text","file_path":"/w/b.txt"})",
       R"({"name":"Write","text":"/w/b.txt"})"},
      {"WebFetch", R"({"prompt":"Summarize","url":"https://example.com/a"})",
       R"({"name":"WebFetch","text":"https://example.com/a"})"},
      {"Grep", R"({"path":"/w","pattern":"TODO"})", R"({"name":"Grep","text":"TODO"})"},
      {"Task", R"({"description":"Review the change","prompt":"Look at ..."})",
       R"({"name":"Task","text":"Review the change"})"},
      {"mcp__docs__search", R"({"limit":3,"query":"json"})",
       R"({"name":"mcp__docs__search","text":"json"})"},
      {"Read", R"({"file_path":7,"path":"/fallback"})", R"({"name":"Read","text":"/fallback"})"},
      {"Bash", R"({"command":")" + std::string(200, 'c') + R"("})",
       R"({"name":"Bash","text":")" + std::string(140, 'c') + "\u2026\"}"},
  };
  for (const ToolCase& c : cases) {
    std::string text =
        R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","name":")" +
        c.name + R"(","input":)" + c.input + "}]}," + ts(1) + "}\n";
    Json items = itemsOf(text);
    ASSERT_EQ(items.size(), 1u) << c.input;
    EXPECT_EQ(dumpJson(items[0]["tools"][0]), c.tool) << c.input;
    EXPECT_EQ(dumpJson(items), dumpJson(plainItemsOf(text))) << c.input;
  }
}

TEST(ClaudeTranscript, TimestampsAreReadAsIsoTimes) {
  // The zone is taken off, so 02:00 at +02:00 is midnight UTC, and a time without a zone counts as
  // UTC. The start of 1970 gives 0, a real time, which is why a text that is no time gives nullopt
  // and not 0. A time before 1970 has no unsigned value and gives nullopt too, as do February 29
  // of a common year and hour 24.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"2026-01-01T00:00:00.000Z", t2026},
      {"2026-01-01T00:00:00Z", t2026},
      {"2026-01-01T00:00:00.5Z", t2026 + 500},
      {"2026-01-01T00:00:00.123456Z", t2026 + 123},
      {"2026-01-01T02:00:00+02:00", t2026},
      {"2025-12-31T23:00:00-01:00", t2026},
      {"2026-01-01T00:00:00", t2026},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01T00:00:00Zx", std::nullopt},
      {"2026-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, millis] : cases) EXPECT_EQ(isoTimeMillis(text), millis) << text;
}

// Claude Code lines where a quick reading could go wrong.
const std::vector<std::string> claudeTrickyLines = {
    R"({"type":"user","\u0069sCompactSummary":true,"message":{"content":"escaped flag"}})",
    R"({"type":"user","isCompactSummary":true,"isCompactSummary":false,"message":{"content":"flag then not"}})",
    R"({"type":"user","isCompactSummary":"true","message":{"content":"flag as text"}})",
    R"({"type":"user","origin":{"kind":"hum\u0061n"},"message":{"content":"escaped human"}})",
    R"({"type":"user","origin":{"kind":"human","kind":"task-notification"},"message":{"content":"kind twice"}})",
    R"({"type":"user","origin":{"kind":"human"},"origin":{"kind":"wake"},"message":{"content":"origin twice"}})",
    R"({"type":"user","origin":["kind","x"],"message":{"content":"origin not an object"}})",
    R"({"type":"user","origin":{"kind":7},"message":{"content":"kind not a string"}})",
    R"({"type":"user","origin" : { "kind" : "human" },"message":{"content":"spaced human"}})",
    R"({"type":"user","rowSource":"h\u0061rness","message":{"content":"[escaped harness]"}})",
    R"({"type":"user","rowS\u006furce":"harness","message":{"content":"[escaped key]"}})",
    R"({"type":"user","message":{"content":"  [x]  <task-notification>t</task-notification>"}})",
    R"({"type":"user","message":{"content":"<task-notificationx>not a tag</task-notificationx>"}})",
    R"({"type":"user","message":{"content":"a"},"timestamp":"2026-01-01T00:00:01Z"})",
    R"({"type":"user","type":"assistant","message":{"id":"x","content":"as reply"}})",
    R"({"type":"user","message":{"content":"escaped keys"},"timestamp":"2026-01-01T00:00:02Z"})",
    R"({"type":"user","message":{"content":"first"},"message":{"content":"second"}})",
    R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":5},"s",7,{"type":"image"},{"type":"text","type":"image","text":"t"},{"type":"tool_result","content":[{"type":"text","text":"no"}]}]}})",
    R"({"type":"user","isMeta":true,"isMeta":false,"message":{"content":"meta then not"}})",
    R"({"type":"user","isSidechain":1,"message":{"content":"number flag"}})",
    R"({"type":"user","isMeta":true,"message":{"content":"Stop hook feedback:\u000aescaped"}})",
    R"({"type":"user","isMeta":true,"isSidechain":true,"message":{"content":"Stop hook feedback:\nside"}})",
    R"({"type":"user","message":{"content":"  <command-args>x</command-args>"}})",
    R"({"type":"user","message":{"content":"<system-reminder>a</system-reminder><system-reminder>b"}})",
    R"({"type":"assistant","message":{"id":"r","content":[{"type":"tool_use","name":"Bash","input":{"command":"x","command":"y"}},{"type":"tool_use","name":"","input":{}},{"type":"tool_use","name":7},{"type":"tool_use","name":"Edit","input":"s"},{"type":"tool_use","name":"Grep"}]}})",
    R"({"type":"assistant","message":{"id":"r","content":[{"type":"text","text":"one"},{"type":"thinking","thinking":"t"},{"type":"text","text":"two"}]}})",
    R"({"type":"assistant","message":{"id":5,"content":[{"type":"text","text":"no id"}]}})",
    R"({"type":"assistant","message":{"id":"r","content":[{"type":"text","text":"  "}]}})",
    R"({"type":"assistant","message":{"content":{"type":"text","text":"object"}}})",
    R"({"type":"assistant","message":[],"timestamp":5})",
    R"({"type":"assistant","message":{"id":"r2","content":[{"type":"text","text":"esc é"}]},"timestamp":"2026-01-01T00:00:03.250+00:00"})",
    "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff byte\"}}",
    R"({"type":"attachment","message":{"content":"not a conversation line"}})",
    R"({"type":"api-request-blob","message":"x","type":"user"})",
    R"({"type":"user","message":{"content":[{"type":"text","text":"dropped"}],"content":"kept"}})",
    R"({"type":"user","message":{"content":"dropped","content":[{"type":"text","text":"kept"}]}})",
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"id "},{"type":"text","text":"after"}],"id":"late"}})",
    R"({"type":"assistant","message":{"id":"r","content":[{"type":"tool_use","name":"Read"}],"id":"s","content":[{"type":"text","text":"last"}]}})",
    R"({"type":"attachment","attachment":{"type":"hook_additional_context","hookEvent":"Stop","content":["The user sent this from the Corvane page: \u0041"]}})",
    R"({"type":"attachment","attachment":{"type":"hook_additional_context","hookEvent":"Stop","content":"The user sent this from the Corvane page: not a list"}})",
    R"({"type":"attachment","attachment":{"type":"hook_additional_context","type":"date","hookEvent":"Stop","content":["The user sent this from the Corvane page: type twice"]}})",
    R"({"type":"attachment","attachment":"hook_additional_context"})",
    R"({"type":"attachment","attachment":{"type":"hook_addition\u0061l_context","hookEvent":"Stop","content":["The user sent this from the Corvane page: escaped"]}})",
    R"({"type":"user","message":{"content":"<task-notification></task-notification><system-reminder>The user sent this from the Corvane page: no close"}})",
    R"({"type":"user","message":{"content":"<task-notification></task-notification> x <system-reminder>The user sent this from the Corvane page: between</system-reminder>"}})",
    // Lines without a conversation type in plain text, which the reader passes over unchecked
    // unless a step after them is dated by its number: valid ones count as steps, broken ones
    // do not, and types written with escapes are not passed over.
    R"({"type":"api-request-blob","message":"x"})",
    R"({"type":"api-request-blob","message":"x")",
    R"({"message":"no type"})",
    R"({"type":"attachment","t\u0079pe":"\u0075ser","message":{"content":"escaped user"}})",
    R"({"type":"attachment","type":"assist\u0061nt","message":{"id":"e","content":"escaped reply"}})",
    "{\"type\":\"attachment\",\"s\":\"bad \xff byte\"}",
};

TEST(ClaudeTranscript, ScannerReadsTrickyLinesLikeTheParser) {
  for (const std::string& line : claudeTrickyLines) {
    // The sentinel has no time and is dated by its number. That forces the reader to judge the
    // line before it even if it could show no items, since it has to know whether that line counts
    // as a step.
    std::string text = line + "\n{\"type\":\"USER_INPUT\",\"content\":\"sentinel\"}\n";
    EXPECT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(text))) << line;
  }
}

TEST(ClaudeTranscript, LinesPassedOverUncheckedHideNoItems) {
  // Every line carries its time and no step is dated by its number, so the lines that cannot
  // give items are never checked: those that can, however their type is written, are read.
  std::string text;
  // Most types here would be passed over, but in two lines a second type member written with
  // escapes makes the line a user's or a reply after all, as the last of two equal keys counts.
  // The reader may not decide on the first type it meets.
  for (
      const std::string& line : {
          R"({"type":"user","message":{"content":"first"},)" + ts(1) + "}",
          R"({"type":"attachment","t\u0079pe":"\u0075ser","message":{"content":"escaped user"},)" +
              ts(2) + "}",
          R"({"type":"api-request-blob","message":"a \"user\" quoted","message":"x",)" + ts(3) +
              "}",
          R"({"type":"attachment","type":"assist\u0061nt","message":{"id":"e","content":"escaped reply"},)" +
              ts(4) + "}",
          R"({"type":"api-request-blob","message":"broken)" + ts(5),
          R"({"type":"system","subtype":"x",)" + ts(6) + "}",
          R"({"type":"user","message":{"content":"last"},)" + ts(7) + "}",
      }) {
    text += line + "\n";
  }
  Json items = itemsOf(text);
  EXPECT_EQ(dumpJson(items), dumpJson(plainItemsOf(text)));
  std::vector<std::string> texts;
  for (const Json& item : items) texts.push_back(item["text"].get<std::string>());
  // The texts are written out because two readings that both missed the escaped types would still
  // be equal.
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "escaped user", "escaped reply", "last"}));
}

// A tool's long result, as a user line that gives no items, with `inside` in its text and the
// time `second` (none when negative) after `extra` members.
std::string longToolResult(std::string_view inside, int second, std::string_view extra = "") {
  // Text as it stands between JSON quotes, with its escapes already written. `inside` is added the
  // same way, so a bare quote ends the string and a single backslash escapes the closing quote. It
  // comes after at least 5000 bytes, far from the line's start. `extra` must end with a comma, and
  // the line feed is left to the caller.
  std::string output;
  while (output.size() < 5000) output += R"(out \"q\" \\ \n é )";
  output += inside;
  return R"({"type":"user",)" + std::string(extra) +
         R"("message":{"content":[{"type":"tool_result","content":")" + output + R"("}]})" +
         (second < 0 ? "" : "," + ts(second)) + "}";
}

// The text is also part of the message's id, so replies with different texts are different
// messages. With one id for all, neighbouring replies would be joined into one text item and the
// date of the later one could not be checked.
std::string replyAt(std::string_view text, int second) {
  return R"({"type":"assistant","message":{"id":"r)" + std::string(text) +
         R"(","content":[{"type":"text","text":")" + std::string(text) + R"("}]},)" + ts(second) +
         "}";
}

TEST(ClaudeTranscript, DamagedToolResultsDateTheLinesAfterThemLikeTheParser) {
  // Whether a tool's result is a valid line changes the dates after it when its time is not
  // before theirs.
  const std::vector<std::string> damages = {
      "", "raw \x01 control", "bad \\x escape", "bad \xff byte", "lone \\ud800 half", "\"", "\\"};
  for (const std::string& damage : damages) {
    // The damaged result is dated second 10, and b comes before, at or after it. If the result is
    // valid, a b at second 5 is moved on to 1 ms after second 10; if it is not, b keeps second 5.
    // At 20 the date is the same either way, so a difference there would be another fault.
    for (int next : {5, 10, 20}) {
      std::vector<std::vector<std::string>> cases = {
          {replyAt("a", 1), longToolResult(damage, 10), replyAt("b", next)},
          {replyAt("a", 1), longToolResult(damage, 10), longToolResult("", 12), replyAt("b", next)},
          {longToolResult(damage, 10), replyAt("b", next)},
          {longToolResult(damage, 10)},
          {longToolResult(damage, 10, R"("isSidechain":true,)"), replyAt("b", next)},
          {replyAt("a", 1), longToolResult(damage, 10),
           R"({"type":"USER_INPUT","content":"counted"})", replyAt("b", next)},
          {R"({"type":"assistant","message":{"id":"p","content":"past"},"timestamp":"2025-01-01T00:00:01.000Z"})",
           R"({"type":"USER_INPUT","content":"first"})",
           longToolResult(damage, -1, R"("timestamp":"2025-01-01T00:00:10.000Z",)"),
           R"({"type":"USER_INPUT","content":"counted"})"},
          {replyAt("a", 1), longToolResult(damage, 10),
           R"({"type":"assistant","message":{"id":"n","content":"no time"}})", replyAt("b", next)},
          {replyAt("a", 1),
           longToolResult(damage, -1, R"("timestamp":"2026-01-01T00:00:1\u0030.000Z",)"),
           replyAt("b", next)},
      };
      for (const std::vector<std::string>& lines : cases) {
        // A fresh text for each combination, as the dates depend on all lines before. The lines
        // come without a line feed and get it here.
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        ASSERT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(text)))
            << "damage " << damage << ", next " << next << ":\n"
            << text.substr(0, 200);
        // And through the cache, as the transcript grows a line at a time.
        TranscriptReadCache cache;
        // Each line is appended and read at once, so a result is first met as the newest line and
        // only later gets something after it. What the cache kept about its validity and date must
        // then still lead to the right date for the next line.
        std::string grown;
        for (const std::string& line : lines) {
          grown += line + "\n";
          std::istringstream file(grown);
          ASSERT_EQ(dumpJson(readTranscriptItems(file, grown.size(), now, cache)),
                    dumpJson(plainItemsOf(grown)))
              << "damage " << damage << ", next " << next;
        }
      }
    }
  }
}

TEST(ClaudeTranscript, OnlyAValidToolResultCountsAsClaudeCodesLine) {
  // A read that met Claude Code's lines keeps what was sent through the server after them; a
  // tool's result whose strings are not valid is no such line.
  for (const auto& [damage, claude] : {std::pair{"", true}, std::pair{"raw \x01 control", false}}) {
    // The one line is the whole text, so the flag cannot come from any other line. The items are
    // of no interest here; the read is made for what it leaves in the cache.
    std::string text = longToolResult(damage, 10) + "\n";
    TranscriptReadCache cache;
    std::istringstream file(text);
    readTranscriptItems(file, text.size(), now, cache);
    EXPECT_EQ(cache.claudeLines, claude) << damage;
  }
}

TEST(ClaudeTranscript, ScannerReadsDamagedLinesLikeTheParser) {
  expectDamagedLinesReadLikeTheParser(claudeTrickyLines, 19);
}

TEST(ClaudeTranscript, TheNewestItemsOfALongChatMatchTheWholeReading) {
  std::mt19937 random(23);
  for (int round = 0; round < 20; ++round) {
    std::string text;
    for (int line = 0; line < 800; ++line) {
      // The numbers past the end of the list pick one of five lines built below, the others a line
      // of the list. Building them here lets their ids, times and lengths differ from one use to
      // the next.
      std::size_t pick = random() % (claudeTrickyLines.size() + 5);
      // Replies over several lines and runs of tool calls, most without a user line between.
      if (pick == claudeTrickyLines.size()) {
        // Dividing by 4 gives up to four neighbouring lines the same id, so a reply may be spread
        // over several lines with others in between. The seconds start again at 0 after 59, so
        // times also go back, and the later items have to be moved on.
        text += R"({"type":"assistant","message":{"id":"m)" + std::to_string(line / 4) +
                R"(","content":[{"type":"text","text":"part"}]},)" + ts(line % 60) + "}\n";
      } else if (pick == claudeTrickyLines.size() + 1) {
        text +=
            R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"go"}}]}})"
            "\n";
      } else if (pick == claudeTrickyLines.size() + 2) {
        text += R"({"type":"api-request-blob","message":")" + std::string(random() % 3000, 'z') +
                "\"}\n";
      } else if (pick == claudeTrickyLines.size() + 3) {
        // Lines long enough for their items to be read as they are checked: a tool result before
        // a text block, and a tool call with a long argument before the one it is shown by.
        std::string output;
        while (output.size() < 3000 + random() % 9000) output += R"(a \"q\" \\ \n é )";
        text += R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
                output + R"("},{"type":"text","text":"after )" + std::to_string(line) + R"("}]},)" +
                ts(line % 60) + "}\n";
        text += R"({"type":"assistant","message":{"id":"t)" + std::to_string(line) +
                R"(","content":[{"type":"tool_use","name":"Bash","input":{"description":")" +
                output + R"(","command":"run )" + std::to_string(line) + R"("}}]},)" +
                ts(line % 60) + "}\n";
      } else if (pick == claudeTrickyLines.size() + 4) {
        // A tool's long result, now and then not valid, at a time that may be after the next.
        text += longToolResult(random() % 3 == 0 ? "raw \x01 control" : "", line % 60) + "\n";
      } else if (round % 2 == 0 || random() % 6 == 0) {
        // Even rounds take every line picked from the list, odd rounds about one in six. Odd
        // rounds thus have longer stretches of replies and tool calls that build up into single
        // items, which the newest items must be followed back through.
        text += claudeTrickyLines[pick] + "\n";
      }
    }
    ASSERT_EQ(dumpJson(itemsOf(text)), dumpJson(plainItemsOf(text))) << round;
    // Read again through a cache after it grew.
    TranscriptReadCache cache;
    // Half of the bytes, which as a rule falls inside a line. The first read then ends in an
    // unfinished line, and the second, with the same cache, has to read that line again as a
    // whole.
    std::size_t head = text.size() / 2;
    std::istringstream start(text.substr(0, head));
    readTranscriptItems(start, head, now, cache);
    std::istringstream grown(text);
    ASSERT_EQ(dumpJson(readTranscriptItems(grown, text.size(), now, cache)),
              dumpJson(plainItemsOf(text)))
        << round;
  }
}

// Points the home folder into a temporary folder for one test.
class ConvoFiles : public testing::Test {
 protected:
  // The path comes from the same function the code under test uses, which finds the home folder
  // through the environment set below. The parent folders do not exist yet in the temporary folder
  // and have to be made first.
  fs::path writeTranscript(const std::string& chat, const std::string& text) {
    fs::path path = *antigravityTranscriptPath(chat);
    fs::create_directories(path.parent_path());
    test::writeFile(path, text);
    return path;
  }
  // `convo` is JSON text, not a string value. The member beside it lets a test check that filling
  // the chat leaves the rest of the snapshot as it was.
  static Json snapshotWith(std::string_view convo) {
    return Json::parse(R"({"convo":)" + std::string(convo) + R"(,"other":1})");
  }

  // Must stay above the environment member, which takes its path: members are built in the order
  // they are declared. They are destroyed in reverse, so the variables are put back before the
  // folder goes.
  test::TempDir dir_;
  test::ScopedEnvironment environment_{
      {{"USERPROFILE", dir_.path().string()}, {"HOME", std::nullopt}}};
};

// The snapshot's "convo" completed and written as the snapshot writes it, read back.
void fillConvo(Json& snapshot, const ConvoSource& source, TranscriptView& view, std::uint64_t at) {
  // The convo is written out as text and parsed again, so the tests see what a reader of the
  // written snapshot would get. It is replaced after the text is complete, as the old one is the
  // input until then.
  std::string text;
  appendFilledConvo(text, completeConvo(snapshot["convo"], source, view, at));
  snapshot["convo"] = Json::parse(text);
}

Json logItem(std::string_view kind, std::uint64_t at, std::string_view text) {
  return {{"kind", kind}, {"at", at}, {"text", text}};
}

TEST_F(ConvoFiles, GivenItemsGetNewerChatLogEntriesOutsideTheDuplicateWindow) {
  ConvoSource source;
  TranscriptView view;
  // The newest given item is dated 1000, so the entry of 900 is too old to be added. "done" at
  // 1500 is added, and " done " at 1600 is then the same message but for its spaces and is left
  // out. "next" at 1700 is added. The bare 7 among the given items is no item, yet it is passed on
  // unchanged and must not stop the merge.
  source.chatLog =
      std::deque<TranscriptItem>{logItem("user", 900, "old"), logItem("text", 1500, "done"),
                                 logItem("text", 1600, " done "), logItem("user", 1700, "next")};
  Json snapshot = snapshotWith(R"({"chat":"c","items":[{"kind":"text","at":1000,"text":"x"},7]})");
  fillConvo(snapshot, source, view, now);
  EXPECT_EQ(dumpJson(snapshot["convo"]["items"]),
            R"([{"at":1000,"kind":"text","text":"x"},7,{"at":1500,"kind":"text","text":"done"},)"
            R"({"at":1700,"kind":"user","text":"next"}])");

  // A "done" among the last four given items keeps the log's "done" out.
  snapshot = snapshotWith(
      R"({"chat":"c","items":[{"kind":"text","at":10,"text":"done"},{"at":1},{"at":2},{"at":1000}]})");
  // Here "done" is the oldest of four given items, just within the last four that are looked at
  // for the same text. Its date of 10 is far from the log's 1500, so the text and the place
  // decide, not the time. Both of the log's entries with that text stay out, and the four given
  // items and "next" make five.
  fillConvo(snapshot, source, view, now);
  EXPECT_EQ(snapshot["convo"]["items"].size(), 5u);
  EXPECT_EQ(snapshot["convo"]["items"][4]["text"], "next");
}

TEST_F(ConvoFiles, WithoutTranscriptTheChatLogOrTheNoteIsShown) {
  // The chat log is not set at all here, which is not the same as an empty one: without a log the
  // note about a chat that is not on this computer is exchanged for another, and any other note
  // stays as it is.
  ConvoSource source;
  TranscriptView view;
  Json snapshot = snapshotWith(R"({"chat":"c","note":")" + std::string(noteNotOnComputer) + "\"}");
  fillConvo(snapshot, source, view, now);
  EXPECT_EQ(snapshot["convo"]["note"], noteSentThroughCorvane);

  snapshot = snapshotWith(R"({"chat":"c","note":"other"})");
  fillConvo(snapshot, source, view, now);
  EXPECT_EQ(snapshot["convo"]["note"], "other");

  // Now there is a log, but with nothing in it. The first note then stays as given, so code that
  // treats a missing log like an empty one fails here.
  source.chatLog.emplace();
  snapshot = snapshotWith(R"({"chat":"c","note":")" + std::string(noteNotOnComputer) + "\"}");
  fillConvo(snapshot, source, view, now);
  EXPECT_EQ(snapshot["convo"]["note"], noteNotOnComputer);

  // One entry is enough: it becomes the chat's items, and the note is emptied because there is now
  // something to show in its place.
  source.chatLog = std::deque<TranscriptItem>{logItem("user", 5, "hi")};
  snapshot = snapshotWith(R"({"chat":"c","items":[],"note":"n"})");
  fillConvo(snapshot, source, view, now);
  EXPECT_EQ(dumpJson(snapshot["convo"]),
            R"({"chat":"c","items":[{"at":5,"kind":"user","text":"hi"}],"note":""})");
}

TEST_F(ConvoFiles, AnOpenChatWithoutIdIsLeftAlone) {
  ConvoSource source;
  TranscriptView view;
  source.chatLog = std::deque<TranscriptItem>{logItem("user", 5, "hi")};
  // An empty id, no id and an id that is not a string. In each case no log or transcript can be
  // looked up, so the convo comes back unchanged even though the log has an entry that could be
  // shown.
  for (std::string_view convo : {R"({"chat":"","note":"n"})", R"({"note":"n"})", R"({"chat":5})"}) {
    Json snapshot = snapshotWith(convo);
    fillConvo(snapshot, source, view, now);
    EXPECT_EQ(snapshot["convo"], Json::parse(convo));
  }
}

TEST_F(ConvoFiles, TheTranscriptReplacesItemsAndIsRemembered) {
  std::string text = "{\"type\":\"USER_INPUT\",\"content\":\"from disk\"}\n";
  // The file is found by the chat's id alone, as the source names no path. Its item takes the
  // place of the empty list, the older log entry does not appear, and the note is emptied. Members
  // that have nothing to do with the items, like `keep`, must survive.
  writeTranscript("c", text);
  ConvoSource source;
  TranscriptView view;
  source.chatLog = std::deque<TranscriptItem>{logItem("user", 5, "log")};
  Json snapshot = snapshotWith(R"({"chat":"c","items":[],"note":"n","keep":true})");
  fillConvo(snapshot, source, view, now);
  EXPECT_EQ(dumpJson(snapshot["convo"]),
            R"({"chat":"c","items":[{"at":)" + std::to_string(base + 1) +
                R"(,"images":0,"kind":"user","text":"from disk"}],"keep":true,"note":""})");
  EXPECT_EQ(snapshot["other"], 1);
}

TEST_F(ConvoFiles, ATranscriptWithoutStepsKeepsTheControllersView) {
  // The file exists and its line is a valid step, but gives nothing to show. That must not count
  // as an empty chat: the note stays, no list of items is added, and the log's entry is not used
  // either.
  std::string text = "{\"type\":\"CHECKPOINT\",\"content\":\"no items\"}\n";
  writeTranscript("c", text);
  ConvoSource source;
  TranscriptView view;
  source.chatLog = std::deque<TranscriptItem>{logItem("user", 5, "log")};
  Json snapshot = snapshotWith(R"({"chat":"c","note":"n"})");
  fillConvo(snapshot, source, view, now);
  EXPECT_EQ(dumpJson(snapshot["convo"]), R"({"chat":"c","note":"n"})");
}

TEST_F(ConvoFiles, ASavedClaudeChatShowsItsTranscriptAndWhatWasSentSince) {
  fs::path transcript = dir_ / "claude/projects/-w/c.jsonl";
  fs::create_directories(transcript.parent_path());
  test::writeFile(
      transcript,
      R"({"type":"user","message":{"content":"hi"},"timestamp":"2026-01-01T00:00:01Z"})"
      "\n"
      R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"hello"}]},"timestamp":"2026-01-01T00:00:02Z"})"
      "\n");
  Registry registry;
  editSavedChats(registry)["c"] =
      savedChatFromJson({{"id", "c"}, {"transcriptPath", transcript.string()}});
  const std::uint64_t t = 1'767'225'600'000;
  // Sent before the reply (already in the transcript), the reply itself, a message the CLI has
  // not written yet and a failed run's text.
  registry.chatLogs["c"] = {logItem("user", t + 500, "hi"), logItem("text", t + 3000, "hello"),
                            logItem("user", t + 4000, "next"),
                            logItem("text", t + 5000, "Couldn't run claude --resume: gone")};
  Json snapshot = snapshotWith(R"({"chat":"c","items":[],"note":"n"})");
  // The source is taken for the chat that the snapshot has open, so the snapshot must exist first.
  // The later lookups call transcriptPathsOf again because the registry has changed since.
  ConvoSource source = takeConvoSource(registry, snapshot);
  EXPECT_EQ(transcriptPathFor(source.transcripts, "c"), transcript);
  TranscriptView view;
  fillConvo(snapshot, source, view, now);
  EXPECT_EQ(dumpJson(snapshot["convo"]["items"]),
            R"([{"at":1767225601000,"images":0,"kind":"user","text":"hi"},)"
            R"({"at":1767225602000,"kind":"text","text":"hello"},)"
            R"({"at":1767225604000,"kind":"user","text":"next"},)"
            R"({"at":1767225605000,"kind":"text","text":"Couldn't run claude --resume: gone"}])");
  EXPECT_EQ(snapshot["convo"]["note"], "");

  // A live session's transcript comes first; a saved path that is gone finds nothing.
  SessionEntry live;
  // The entry is filled before it is put into the registry, which holds a copy that can no longer
  // be changed. Both this session and the saved chat now have a path for the same id, which makes
  // the order of the two visible.
  live.id = "c";
  live.transcriptPath = (dir_ / "own.jsonl").string();
  registry.sessions["c"] = std::make_shared<const SessionEntry>(live);
  test::writeFile(dir_ / "own.jsonl", "{}\n");
  EXPECT_EQ(transcriptPathFor(transcriptPathsOf(registry, "c"), "c"), dir_ / "own.jsonl");
  // With the session gone the saved path is used again, and it now names a file that does not
  // exist. No other transcript was written for this id, so the result is no path at all, not the
  // path of a missing file.
  registry.sessions.erase("c");
  editSavedChats(registry)["c"].transcriptPath = (dir_ / "gone.jsonl").string();
  EXPECT_FALSE(transcriptPathFor(transcriptPathsOf(registry, "c"), "c"));
}

TEST_F(ConvoFiles, ASessionTranscriptComesFirstAndAMissingOneFallsBack) {
  fs::path antigravity = writeTranscript("c", "{\"type\":\"USER_INPUT\",\"content\":\"ag\"}\n");
  fs::path own = dir_ / "own.jsonl";
  test::writeFile(own, "{\"type\":\"USER_INPUT\",\"content\":\"own\"}\n");
  // All three lookups have the same file under the home folder to fall back on. The session's own
  // path wins while its file exists; if the file is missing or no path is given, the lookup goes
  // on to the home folder by the chat's id. An id without a file there gives nothing.
  EXPECT_EQ(transcriptPathFor({.session = own.string()}, "c"), own);
  EXPECT_EQ(transcriptPathFor({.session = (dir_ / "missing.jsonl").string()}, "c"), antigravity);
  EXPECT_EQ(transcriptPathFor({}, "c"), antigravity);
  EXPECT_FALSE(transcriptPathFor({}, "none"));
}

}  // namespace
}  // namespace corvane
