/*
 * Follows a permission question from the hook payload to the text the hook prints back. A payload
 * becomes an ask in askOfPayload, askRecordText turns an ask into the server's record, and
 * decisionOutput joins the same payload with the page's answer. Printed texts are compared as
 * exact strings, so key order counts there, while asks are compared as parsed JSON. The tables at
 * the end settle whether a request waits for the page and for how long. The tests share no state.
 */
#include "permission_wait.h"

#include <gtest/gtest.h>

#include "registry/asks.h"

namespace corvane::hook {
namespace {

// Builds the payload by joining text. The tool name goes between quotes without escaping, while
// input and suggestions go in as raw JSON, so each must be a complete JSON value. The parse result
// is dereferenced unchecked, which makes valid pieces a precondition.
Json permissionRequest(std::string_view tool, std::string_view input,
                       std::string_view suggestions = "[]") {
  return *parseJson(R"({"session_id":"s-1","hook_event_name":"PermissionRequest","tool_name":")" +
                    std::string(tool) + R"(","tool_input":)" + std::string(input) +
                    R"(,"permission_suggestions":)" + std::string(suggestions) + "}");
}

// One row of the table below. The name becomes the suffix of the GoogleTest test name, so it must
// be unique and made of letters and digits; that is why the row for mcp__db__query is called Mcp.
struct AskCase {
  std::string name;
  std::string tool;
  std::string input;
  // Expected: kind, summary, and the shown input as JSON.
  std::string kind;
  // A one-line text: of the command "rm -rf build\nmake" just the first line is expected after
  // "Bash: ".
  std::string summary;
  // Parsed before it is compared, so spacing and key order in this text do not matter.
  std::string shown;
};

class AskTable : public testing::TestWithParam<AskCase> {};

// The ask's id is the payload's session_id, "s-1". The record made at the end is given its own id,
// "a1", and a time.
TEST_P(AskTable, WhatEachToolAsks) {
  const AskCase& c = GetParam();
  std::optional<Json> ask = askOfPayload(permissionRequest(c.tool, c.input));
  // Stops the test here when there is no ask, since the lines below dereference it.
  ASSERT_TRUE(ask);
  EXPECT_EQ((*ask)["id"], "s-1");
  EXPECT_EQ((*ask)["kind"], c.kind);
  EXPECT_EQ((*ask)["tool"], c.tool);
  EXPECT_EQ((*ask)["summary"], c.summary);
  EXPECT_EQ((*ask)["input"], *parseJson(c.shown));
  // The server takes every ask the connector makes.
  EXPECT_TRUE(askRecordText(*ask, "a1", 5));
}

// The rows differ in how the input is shown. Edit puts the old lines first and then the new ones,
// so "one\ntwo" against "three" gives two "- " lines and one "+ " line; Write has "+ " lines
// alone. The name mcp__db__query is split into server "db" and tool "query", with the input moved
// under "arguments". AskUserQuestion is the one row of kind "question". Each \n inside a raw
// string is a JSON escape, decoded by the parser.
INSTANTIATE_TEST_SUITE_P(
    Tools, AskTable,
    testing::Values(
        AskCase{"Bash", "Bash", R"({"command":"rm -rf build\nmake","description":"Rebuild"})",
                "permission", "Bash: rm -rf build",
                R"({"command":"rm -rf build\nmake","description":"Rebuild"})"},
        AskCase{"Edit", "Edit",
                R"({"file_path":"/w/a.txt","old_string":"one\ntwo","new_string":"three"})",
                "permission", "Edit: /w/a.txt",
                R"({"file_path":"/w/a.txt","diff":"- one\n- two\n+ three\n"})"},
        AskCase{"Write", "Write", R"({"file_path":"/w/n.txt","content":"hi\n"})", "permission",
                "Write: /w/n.txt", R"({"file_path":"/w/n.txt","diff":"+ hi\n"})"},
        AskCase{"WebFetch", "WebFetch", R"({"url":"https://example.org/x","prompt":"read"})",
                "permission", "WebFetch: https://example.org/x",
                R"({"url":"https://example.org/x","prompt":"read"})"},
        AskCase{"Mcp", "mcp__db__query", R"({"sql":"select 1"})", "permission",
                "mcp__db__query: select 1",
                R"({"server":"db","tool":"query","arguments":{"sql":"select 1"}})"},
        AskCase{"Question", "AskUserQuestion",
                R"({"questions":[{"question":"Which color?","header":"Color",)"
                R"("options":[{"label":"Blue"},{"label":"Red"}],"multiSelect":false}]})",
                "question", "Which color?",
                R"({"questions":[{"question":"Which color?","header":"Color",)"
                R"("options":[{"label":"Blue"},{"label":"Red"}],"multiSelect":false}]})"}),
    [](const auto& test) { return test.param.name; });

TEST(Ask, LongInputsAreCutAndDiffsShort) {
  std::string lines;
  // The doubled backslash leaves the JSON escape \n in the text, so the parsed content has 100
  // real lines. The count below relies on diffLines being less than that.
  for (int i = 0; i < 100; ++i) lines += "line\\n";
  std::string huge(20000, 'x');
  std::optional<Json> write = askOfPayload(
      permissionRequest("Write", R"({"file_path":"/w/big","content":")" + lines + "\"}"));
  ASSERT_TRUE(write);
  std::string diff = (*write)["input"]["diff"];
  // Each kept line ends in a newline and so does the closing "…" line, which accounts for the one
  // beyond diffLines.
  EXPECT_EQ(std::count(diff.begin(), diff.end(), '\n'), static_cast<long>(diffLines) + 1);
  EXPECT_TRUE(diff.ends_with("…\n"));
  std::optional<Json> bash =
      askOfPayload(permissionRequest("Bash", R"({"command":")" + huge + "\"}"));
  ASSERT_TRUE(bash);
  // Checks that the command was shortened, without fixing the length it is cut to.
  EXPECT_LT((*bash)["input"]["command"].get<std::string>().size(), huge.size());
  // No ask comes from another event, nor from a permission request that lacks both session_id and
  // tool_name.
  EXPECT_FALSE(askOfPayload(*parseJson(R"({"session_id":"s","hook_event_name":"Stop"})")));
  EXPECT_FALSE(askOfPayload(*parseJson(R"({"hook_event_name":"PermissionRequest"})")));
}

// The destination picks the ending of the sentence: session, localSettings and userSettings each
// have their own words. A rule with ruleContent reads as "Bash(npm test:*)", one without it as the
// bare tool name.
TEST(Ask, SuggestionsInPlainWords) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"addDirectories","directories":["/a","/b"],"destination":"session"})",
       "Allow access to /a, /b for this session"},
      {R"({"type":"setMode","mode":"acceptEdits","destination":"session"})",
       "Accept every file edit for this session"},
      {R"({"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test:*"}],)"
       R"("behavior":"allow","destination":"localSettings"})",
       "Always allow Bash(npm test:*) in this project (local settings)"},
      {R"({"type":"addRules","rules":[{"toolName":"WebFetch"}],"behavior":"deny",)"
       R"("destination":"userSettings"})",
       "Always deny WebFetch everywhere (user settings)"},
  };
  for (const auto& [suggestion, words] : cases) {
    EXPECT_EQ(suggestionText(*parseJson(suggestion)), words) << suggestion;
  }
  std::optional<Json> ask =
      askOfPayload(permissionRequest("Bash", R"({"command":"ls"})", "[" + cases[0].first + "]"));
  ASSERT_TRUE(ask);
  EXPECT_EQ((*ask)["suggestions"][0]["text"], cases[0].second);
  // The suggestion travels whole beside its words, so nothing is lost by the translation into a
  // sentence.
  EXPECT_EQ((*ask)["suggestions"][0]["raw"], *parseJson(cases[0].first));
}

TEST(Ask, DecisionsInClaudeCodesForm) {
  // The second suggestion has no destination on purpose: the "always" row expects it to come back
  // with "localSettings" filled in, while the first keeps its own "session".
  Json bash = permissionRequest(
      "Bash", R"({"command":"ls"})",
      R"([{"type":"addDirectories","directories":["/a"],"destination":"session"},)"
      R"({"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"allow"}])");
  Json question = permissionRequest("AskUserQuestion", R"({"questions":[{"question":"Q?"}]})");
  Json form =
      *parseJson(R"({"session_id":"s","hook_event_name":"Elicitation","mcp_server_name":"db"})");
  // The payload is held by reference, so the Json objects above must outlive the table.
  struct Case {
    const Json& payload;
    std::string answer;
    std::string printed;  // empty: nothing
  };
  // A permission request answers with a "behavior", an elicitation with an "action" and its
  // answers under "content". For a question the answers are added to the original tool input,
  // which is returned as updatedInput. A message of spaces counts as none and gets the default
  // sentence. A null or unknown decision prints nothing.
  const Case cases[] = {
      {bash, R"({"decision":"allow"})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},)"
       R"("hookEventName":"PermissionRequest"}})"},
      {bash, R"({"decision":"always"})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedPermissions":[)"
       R"({"destination":"session","directories":["/a"],"type":"addDirectories"},)"
       R"({"behavior":"allow","destination":"localSettings","rules":[{"toolName":"Bash"}],)"
       R"("type":"addRules"}]},"hookEventName":"PermissionRequest"}})"},
      {bash, R"({"decision":"deny","message":"not now"})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"not now"},)"
       R"("hookEventName":"PermissionRequest"}})"},
      {bash, R"({"decision":"deny","message":"  "})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny",)"
       R"("message":"The user denied this from Corvane."},"hookEventName":"PermissionRequest"}})"},
      {question, R"({"decision":"allow","answers":{"Q?":"Yes"}})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{)"
       R"("answers":{"Q?":"Yes"},"questions":[{"question":"Q?"}]}},)"
       R"("hookEventName":"PermissionRequest"}})"},
      {form, R"({"decision":"allow","answers":{"table":"users"}})",
       R"({"hookSpecificOutput":{"action":"accept","content":{"table":"users"},)"
       R"("hookEventName":"Elicitation"}})"},
      {form, R"({"decision":"deny"})",
       R"({"hookSpecificOutput":{"action":"decline","hookEventName":"Elicitation"}})"},
      {bash, R"({"decision":null})", ""},
      {bash, R"({"decision":"perhaps"})", ""},
  };
  for (const Case& c : cases) {
    std::string printed = decisionOutput(c.payload, *parseJson(c.answer));
    // Printed output ends in one newline, added here so that the rows need not carry it; an empty
    // row expects no newline either.
    EXPECT_EQ(printed, c.printed.empty() ? "" : c.printed + "\n") << c.answer;
  }
}

}  // namespace
}  // namespace corvane::hook

namespace corvane {
namespace {

TEST(AskRecord, KeysInOrderAndBadAsksRefused) {
  Json body = *parseJson(
      R"({"id":"s","kind":"permission","tool":"Bash","summary":"Bash: ls","input":{"command":"ls"},)"
      R"("suggestions":[]})");
  // The id passed in, "a1", replaces the body's "s", and the 7 becomes "at". Keys come out in
  // alphabetical order.
  EXPECT_EQ(askRecordText(body, "a1", 7),
            R"({"at":7,"id":"a1","input":{"command":"ls"},"kind":"permission","suggestions":[],)"
            R"("summary":"Bash: ls","tool":"Bash"})");
  // In turn: an unknown kind, an input that is an array, and suggestions that are an object.
  for (const char* bad : {R"({"kind":"wish","input":{}})", R"({"kind":"question","input":[]})",
                          R"({"kind":"question","input":{},"suggestions":{}})"}) {
    EXPECT_FALSE(askRecordText(*parseJson(bad), "a1", 7)) << bad;
  }
  Json huge = body;
  // The command alone is as long as the whole record may be, so its quotes and the other keys push
  // the record past the limit.
  huge["input"]["command"] = std::string(maxAskRecordBytes, 'x');
  EXPECT_FALSE(askRecordText(huge, "a1", 7));
}

}  // namespace
}  // namespace corvane

namespace corvane::hook {
namespace {

// An interactive session's request waits for the page beside its dialog; a headless run's only
// when whoever started it said a person follows it on the page.
TEST(AsksWaitForThePage, InteractiveAlwaysHeadlessOnlyWhenAsked) {
  struct Case {
    const char* entrypoint;
    std::optional<std::string> askFromPage;
    bool waits;
  };
  // An empty entrypoint counts as interactive, and the entrypoints that begin with "sdk-" as
  // headless. For those, unset, "0" and the empty string all mean no wait, while "1" turns it on.
  const Case cases[] = {
      {"cli", std::nullopt, true},
      {"claude-vscode", std::nullopt, true},
      {"", std::nullopt, true},
      {"sdk-cli", std::nullopt, false},
      {"sdk-ts", std::string("0"), false},
      {"sdk-cli", std::string(""), false},
      {"sdk-cli", std::string("1"), true},
      {"sdk-py", std::string("1"), true},
  };
  for (const Case& c : cases) {
    HookEnvironment environment;
    environment.entrypoint = c.entrypoint;
    EXPECT_EQ(asksWaitForThePage(environment, c.askFromPage), c.waits)
        << c.entrypoint << " " << c.askFromPage.value_or("(unset)");
  }
}

// How long the page may answer: the whole wait where the CLI's own dialog shows meanwhile, a
// short window where the terminal waits for the hook (Codex CLI; Claude Code's MCP forms).
TEST(DecisionFormFor, ThePagesWindowFollowsWhatTheTerminalShowsMeanwhile) {
  struct Case {
    bool codex;
    const char* event;
    const char* entrypoint;
    std::chrono::seconds window;
    bool updates;
  };
  // The event alone does not decide: Elicitation gets the short window under "cli" and the whole
  // one under "sdk-cli".
  const Case cases[] = {
      {false, "PermissionRequest", "cli", claudeCodeDecision.pageWindow, true},
      {false, "Elicitation", "cli", shortPageWindow, true},
      {false, "Elicitation", "sdk-cli", claudeCodeDecision.pageWindow, true},
      {true, "PermissionRequest", "", shortPageWindow, false},
  };
  for (const Case& c : cases) {
    HookEnvironment environment;
    environment.entrypoint = c.entrypoint;
    DecisionForm form = decisionFormFor(c.codex, c.event, environment);
    EXPECT_EQ(form.pageWindow, c.window) << c.event << " " << c.entrypoint;
    EXPECT_EQ(form.updates, c.updates) << c.event << " " << c.entrypoint;
  }
  // Keeps the table meaningful: with equal windows its rows could not tell the two cases apart.
  EXPECT_GT(claudeCodeDecision.pageWindow, shortPageWindow);
}

}  // namespace
}  // namespace corvane::hook
