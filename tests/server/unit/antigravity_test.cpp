/*
 * Checks how Antigravity's transcript steps become items, how tool calls are summed up and long
 * texts cut, and how a chat is recognised by its entry or its folder on disk. The tests of steps
 * and summaries run the same input through the oracle, so a difference between the two readings
 * fails even where the expected text was not thought through. The tests of chats point the home
 * folder's variables at a temporary folder or unset them, and so depend on those variables being
 * put back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agents/antigravity.h"
#include "agents/convo_item.h"
#include "agents/tool_args.h"
#include "agents/transcript_line.h"
#include "harness.h"
#include "plain_transcript.h"
#include "util/json.h"

namespace corvane {
namespace {

// The expected text is compared character by character, so its keys stand in the sorted order in
// which the JSON is written.
struct StepCase {
  const char* name;
  std::vector<std::string_view> steps;
  const char* expected;  // the items as compact JSON
};

// The items of the lines, each scanned and dated one after the line before, from 101; checked
// against the oracle's reading of the same lines.
Json stepsToItems(const std::vector<std::string_view>& lines) {
  // One list takes the items of all the lines, which lets tool calls of neighbouring steps fold
  // together as they do in the reader.
  std::vector<ConvoItem> items;
  Json plain = Json::array();
  std::uint64_t at = 100;
  for (std::string_view line : lines) {
    // The date is raised in this call and used again by the oracle's call below, so the two must
    // stay in this order to date a line alike.
    appendStepItems(scannedStepItems(scanTranscriptStep(line)), ++at, items);
    oracle::plainStepToItems(Json::parse(line), at, plain);
  }
  Json list = Json::array();
  for (ConvoItem& item : items) list.push_back(convoItemJson(std::move(item)));
  // A mismatch is recorded but does not stop the test, so the caller still gets the scanner's list
  // to compare.
  EXPECT_EQ(dumpJson(list), dumpJson(plain)) << "the oracle reads the lines otherwise";
  return list;
}

class StepToItems : public testing::TestWithParam<StepCase> {};

TEST_P(StepToItems, Yields) {
  EXPECT_EQ(dumpJson(stepsToItems(GetParam().steps)), GetParam().expected);
}

// The dates show which lines took part. In ToolStepsFoldIntoOneWork four lines are dated 101 to
// 104; OTHER at 102 gives nothing and does not end the run, so one work item goes from 101 to 104.
// In TextBreaksTheRun the text "done" follows the first tool at 101, so the tool at 102 starts a
// new item, while its blank content gives no text.
INSTANTIATE_TEST_SUITE_P(
    Steps, StepToItems,
    testing::Values(
        StepCase{
            "RequestBetweenMarkers",
            {R"({"type":"USER_INPUT","content":"noise <USER_REQUEST> rename the file </USER_REQUEST> more"})"},
            R"([{"at":101,"images":0,"kind":"user","text":"rename the file"}])"},
        StepCase{"EmptyRequestKeepsWhole",
                 {R"({"type":"USER_INPUT","content":"<USER_REQUEST></USER_REQUEST>"})"},
                 R"([{"at":101,"images":0,"kind":"user","text":"<USER_REQUEST></USER_REQUEST>"}])"},
        StepCase{
            "MetadataBlocksRemoved",
            {R"({"type":"USER_INPUT","content":"a<ADDITIONAL_METADATA>x</ADDITIONAL_METADATA>b<ADDITIONAL_METADATA>y</ADDITIONAL_METADATA>c"})"},
            R"([{"at":101,"images":0,"kind":"user","text":"abc"}])"},
        StepCase{
            "ClosingBeforeOpeningUntouched",
            {R"({"type":"USER_INPUT","content":"</USER_SETTINGS_CHANGE>x<USER_SETTINGS_CHANGE>"})"},
            R"([{"at":101,"images":0,"kind":"user","text":"</USER_SETTINGS_CHANGE>x<USER_SETTINGS_CHANGE>"}])"},
        StepCase{
            "OnlyMetadataYieldsNothing",
            {R"({"type":"USER_INPUT","content":" <USER_SETTINGS_CHANGE>s</USER_SETTINGS_CHANGE>\n<ADDITIONAL_METADATA>m</ADDITIONAL_METADATA> "})",
             R"({"type":"USER_INPUT","content":5})"},
            "[]"},
        StepCase{
            "ToolStepsFoldIntoOneWork",
            {R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"a","args":{"path":"p"}}]})",
             R"({"type":"OTHER"})",
             R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"b"},{"args":{}},7,{"name":""}]})",
             R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"c","args":[1]}]})"},
            R"([{"at":101,"end":104,"kind":"work","tools":[{"name":"a","text":"p"},{"name":"b","text":""},{"name":"c","text":""}]}])"},
        StepCase{
            "TextBreaksTheRun",
            {R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"a"}],"content":"  done \n"})",
             R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"b"}],"content":"  "})"},
            R"([{"at":101,"end":101,"kind":"work","tools":[{"name":"a","text":""}]},{"at":101,"kind":"text","text":"done"},{"at":102,"end":102,"kind":"work","tools":[{"name":"b","text":""}]}])"},
        StepCase{"OddShapesYieldNothing",
                 {R"({"type":"PLANNER_RESPONSE","tool_calls":{"name":"a"},"content":7})",
                  R"({"type":"PLANNER_RESPONSE","tool_calls":[]})",
                  R"({"type":"VIEW_FILE","content":"x"})"},
                 "[]"}),
    [](const testing::TestParamInfo<StepCase>& test) { return test.param.name; });

TEST(StepToItems, LongTextsAreCut) {
  std::string line =
      dumpJson(Json{{"type", "PLANNER_RESPONSE"}, {"content", std::string(7000, 'y')}});
  // The limit counts the text without the ellipsis: 7000 characters become 6000 and the one added,
  // 6001 in all.
  EXPECT_EQ(stepsToItems({line})[0]["text"], std::string(6000, 'y') + "\u2026");
}

// The arguments are given as JSON text and parsed in the test, so a row can also hold something
// that is not an object.
struct SummaryCase {
  const char* name;
  const char* args;
  const char* expected;
};

class SummarizeToolCall : public testing::TestWithParam<SummaryCase> {};

// Holds the directly written text of an item to the same bytes as building its JSON value and
// dumping that, since the two must be interchangeable.
TEST(ConvoItemText, IsWhatTheJsonValueWrites) {
  // Quotes, escapes, control characters, non-ASCII text and bytes that are not UTF-8.
  const std::string odd = "a \"q\" \\ \n\t\x01 \xC3\xA9 \xF0\x9F\x98\x80 \xFF\xC3 </script>";
  // The largest 64-bit unsigned number, which would come out differently if the date went through
  // a signed or floating-point type.
  ConvoItem user = ConvoItem::withText(ConvoItem::Kind::user, 18'446'744'073'709'551'615u, odd);
  user.images = 3;
  ConvoItem work = ConvoItem::work(7, {{"Bash", odd, ""}, {odd, "", odd}, {"Read", "/a", "b"}});
  work.end = 9;
  ConvoItem text = ConvoItem::withText(ConvoItem::Kind::text, 0, "");
  // Set to show that the field appears in neither form; the comparison would fail if just one of
  // them wrote it.
  text.replyId = "not written";
  // The last item is work without tools, the case where a list writer has no element to put a
  // comma after.
  for (const ConvoItem& item : {user, work, text, ConvoItem::work(1, {})}) {
    std::string written;
    appendConvoItemText(written, item);
    EXPECT_EQ(written, dumpJson(convoItemJson(item)));
  }
}

// Both summaries are held to the expected text, not merely to each other, so a mistake they share
// is still found.
TEST_P(SummarizeToolCall, Summarises) {
  Json args = Json::parse(GetParam().args);
  EXPECT_EQ(summarizeToolCall(args), GetParam().expected);
  EXPECT_EQ(oracle::plainToolSummary(args), GetParam().expected);
}

// KeyOrderWins tells the preferred order from the alphabetical one: "focus" sorts first, yet
// "toolSummary" gives the result. In BlankKeySkipped nothing is left once spaces and quotes are
// stripped, so the search goes on to "url". Nested objects are not searched, which is why
// NonStringsSkipped gives "e" and not "d".
INSTANTIATE_TEST_SUITE_P(
    Args, SummarizeToolCall,
    testing::Values(
        SummaryCase{"QuotedFirstLine", R"({"command":"  \"npm test\"\nrun"})", "npm test"},
        SummaryCase{"FirstValueInKeyOrder", R"({"zeta":"z","alpha":"a"})", "a"},
        SummaryCase{"EmptyArgs", "{}", ""}, SummaryCase{"NotAnObject", R"("path")", ""},
        SummaryCase{"KeyOrderWins", R"({"path":"p","toolSummary":"s","focus":"f"})", "s"},
        SummaryCase{"BlankKeySkipped", R"({"toolSummary":" \"\" ","url":"u"})", "u"},
        SummaryCase{"CarriageReturnDropped", R"({"query":"q1\r\nq2"})", "q1"},
        SummaryCase{"NonStringsSkipped", R"({"a":1,"b":{"c":"d"},"e":" e "})", "e"}),
    [](const testing::TestParamInfo<SummaryCase>& test) { return test.param.name; });

TEST(SummarizeToolCall, LongPathIsCut) {
  Json args = {{"path", std::string(200, 'p')}};
  // A summary has a far lower limit than an item's text: 200 characters become 140 and the
  // ellipsis.
  EXPECT_EQ(summarizeToolCall(args), std::string(140, 'p') + "\u2026");
}

// The limit n counts characters, not bytes, and leaves out the ellipsis, so a cut text has n + 1
// characters.
struct TruncateCase {
  const char* text;
  std::size_t n;
  const char* expected;
};

class TruncateWithEllipsis : public testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateWithEllipsis, CutsByCharacters) {
  EXPECT_EQ(truncateWithEllipsis(GetParam().text, GetParam().n), GetParam().expected);
}

// "éé😀" is 8 bytes but 3 characters, so it fits a limit of 3 unchanged. With a limit of 0, an
// empty text stays empty while "a" becomes the ellipsis alone.
INSTANTIATE_TEST_SUITE_P(Texts, TruncateWithEllipsis,
                         testing::Values(TruncateCase{"abc", 3, "abc"},
                                         TruncateCase{"abcd", 3, "abc…"},
                                         TruncateCase{"éé😀", 3, "éé😀"},
                                         TruncateCase{"éé😀x", 3, "éé😀…"}, TruncateCase{"", 0, ""},
                                         TruncateCase{"a", 0, "…"}));

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // No value means the variable is unset for the test, which is not the same as setting it to an
  // empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, because the pointer from getenv may not survive
    // setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again instead of being left empty.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor reads it, so the name must outlive the object; the
  // tests here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Antigravity, ChatsAreRecognisedByEntryOrBrainFolder) {
  test::TempDir home;
  ScopedEnv profile("USERPROFILE", home.path().string());
  ScopedEnv unixHome("HOME", std::nullopt);
  // Makes "known" a chat by its folder alone, while "other" has none and can be recognised only by
  // its entry.
  std::filesystem::create_directories(home / ".gemini/antigravity/brain/known");

  EXPECT_TRUE(isAntigravityChat("known"));
  EXPECT_FALSE(isAntigravityChat("other"));
  // The path would lead back to the existing folder, so the refusal has to come from the form of
  // the id and not from a look at the disk.
  EXPECT_FALSE(isAntigravityChat("known/../known"));
  EXPECT_TRUE(
      isAntigravityEntry(savedChatFromJson(Json::parse(R"({"client":"antigravity"})")), "other"));
  EXPECT_TRUE(
      isAntigravityEntry(savedChatFromJson(Json::parse(R"({"hookControlled":true})")), "other"));
  EXPECT_TRUE(isAntigravityEntry(
      savedChatFromJson(Json::parse(R"({"hookControlled":true,"client":"x"})")), "other"));
  // The chats of Claude Code's connector are hook-controlled Claude chats.
  EXPECT_FALSE(isAntigravityEntry(
      savedChatFromJson(Json::parse(R"({"hookControlled":true,"client":"sdk-cli"})")), "other"));
  // The string "true" is not the boolean, so this entry says nothing about the chat. The same
  // entry passes below with "known", where the folder decides.
  EXPECT_FALSE(
      isAntigravityEntry(savedChatFromJson(Json::parse(R"({"hookControlled":"true"})")), "other"));
  EXPECT_TRUE(
      isAntigravityEntry(savedChatFromJson(Json::parse(R"({"hookControlled":"true"})")), "known"));
  EXPECT_EQ(antigravityTranscriptPath("known"),
            home / ".gemini/antigravity/brain/known/.system_generated/logs/transcript.jsonl");
}

TEST(Antigravity, NoHomeFolderMeansNoChat) {
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv unixHome("HOME", std::nullopt);
  EXPECT_FALSE(antigravityTranscriptPath("known"));
  EXPECT_FALSE(isAntigravityChat("known"));
}

TEST(Antigravity, ChatIdsThatAreNotPlainNamesNeverReachTheDisk) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of each literal: without it "a\0b" would end at the zero byte
  // and be tested as "a".
  for (std::string_view id : {""sv, "."sv, ".."sv, " . "sv, "a/b"sv, "a\\b"sv, "c:x"sv, "a\0b"sv}) {
    EXPECT_FALSE(isPlainChatId(id)) << id;
  }
  EXPECT_TRUE(isPlainChatId("0b6c3f4e-1111-4c1d-9a7e-5f2d8c6b1a90"));
  // Leading dots are allowed as long as the whole name is not "." or "..".
  EXPECT_TRUE(isPlainChatId("..a"));
}

}  // namespace
}  // namespace corvane
