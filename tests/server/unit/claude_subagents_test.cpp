// A Claude Code subagent's work folded under the Agent call that started it, read from a real
// CLI's transcripts (tests/server/unit/data/claude_subagent: the parent's user and assistant
// lines, its subagent's transcript and meta file).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/claude_subagents.h"
#include "agents/convo.h"
#include "harness.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const fs::path fixture = fs::path(CORVANE_UNIT_DATA) / "claude_subagent";
// The stem shared by a subagent's two files: ".jsonl" is added for its transcript and ".meta.json"
// for the file that ties it to a call.
constexpr std::string_view agentFile = "agent-aa0e50e5f1c6f40b8";

// The conversation of the transcript, the work items' tools as "name|text|description|subagent".
std::vector<std::string> shownItems(const fs::path& transcript) {
  // A new view for each call, so nothing remembered from an earlier reading can reach the result.
  TranscriptView view;
  ConvoSource source{std::nullopt, {transcript.string(), "", nullptr}};
  std::string text;
  // The conversation is written out as text and parsed again, so the tests see the JSON a reader
  // would get and not the structures behind it.
  appendFilledConvo(text, completeConvo(Json::parse(R"({"chat":"c"})"), source, view, 0));
  std::vector<std::string> shown;
  for (const Json& item : Json::parse(text).value("items", Json::array())) {
    std::string line(stringText(member(item, "kind")));
    for (const Json& tool : item.value("tools", Json::array())) {
      // An absent field becomes an empty string, which keeps the number of bars fixed: a call
      // without a subagent line still ends in a bar, as agentCall does.
      line += " " + tool.value("name", "") + "|" + tool.value("text", "") + "|" +
              tool.value("description", "") + "|" + tool.value("subagent", "");
    }
    if (item.contains("text")) line += " " + item.value("text", "");
    shown.push_back(line);
  }
  return shown;
}

// The call, shown by its description.
const std::string agentCall = "work Agent|Look around||";

TEST(ClaudeSubagents, TheAgentCallShowsWhatItsSubagentDidFromItsOwnTranscript) {
  std::vector<std::string> shown = shownItems(fixture / "parent.jsonl");
  // Stops the test here when the count is off, since the lines below index into the vector.
  ASSERT_EQ(shown.size(), 6u) << testing::PrintToString(shown);
  EXPECT_EQ(shown[0], "user delegate please");
  EXPECT_EQ(shown[1], "text Starting a helper.");
  EXPECT_EQ(shown[2], agentCall + "general-purpose: 2 tool calls \u00b7 Bash");
  EXPECT_EQ(shown[3], "text Parent waits.");
  EXPECT_EQ(shown[4], "marker Agent \"Look around\" finished");
  EXPECT_EQ(shown[5], "text Parent done.");

  // An earlier page folds the same way.
  NewestItems page =
      readEarlierChatItems({(fixture / "parent.jsonl").string(), "", nullptr}, "c", 0, 0);
  ASSERT_GE(page.items.size(), 3u);
  ASSERT_EQ(page.items[2].tools.size(), 1u);
  EXPECT_EQ(page.items[2].tools[0].subagent, "general-purpose: 2 tool calls \u00b7 Bash");
  // Both ways of writing an item agree, the call's id left out.
  std::string written;
  // One function appends the text directly and the other builds a Json value that is then dumped.
  // The two must match byte for byte, so a field added to one has to be added to the other, in the
  // same place.
  appendConvoItemText(written, page.items[2]);
  EXPECT_EQ(written, dumpJson(convoItemJson(page.items[2])));
  EXPECT_EQ(written.find("toolu_"), std::string::npos) << written;
}

TEST(ClaudeSubagents, AMissingOrBrokenSubagentFileLeavesTheCallAsItWas) {
  std::string parent = test::readFile(fixture / "parent.jsonl");
  std::string meta =
      test::readFile(fixture / "parent/subagents" / (std::string(agentFile) + ".meta.json"));
  std::string agent =
      test::readFile(fixture / "parent/subagents" / (std::string(agentFile) + ".jsonl"));
  struct Case {
    const char* name;
    std::string meta;   // empty: no meta file
    std::string agent;  // empty: no transcript
    std::string line;   // the call's subagent line
  };
  // A subagent line needs both files: a meta file whose toolUseId names this call, and the
  // transcript next to it. The last case keeps the transcript's first line with its newline; no
  // call is in it, which gives a line saying so and not an empty one.
  std::vector<Case> cases = {
      {"no subagents folder", "", "", ""},
      {"a meta file that is not JSON", "{\"toolUseId\":", agent, ""},
      {"a meta file of another call", R"({"toolUseId":"toolu_other","agentType":"x"})", agent, ""},
      {"no transcript", meta, "", ""},
      {"a transcript without calls", meta, agent.substr(0, agent.find('\n') + 1),
       "general-purpose: no tool calls"},
  };
  for (const Case& given : cases) {
    test::TempDir dir;
    test::writeFile(dir.path() / "s.jsonl", parent);
    // The folder is found from the transcript's path without its extension: s.jsonl leads to
    // s/subagents, as parent.jsonl leads to parent/subagents in the fixture.
    fs::path folder = dir.path() / "s" / "subagents";
    // Made for every case, so the case with neither file sees an empty folder.
    fs::create_directories(folder);
    if (!given.meta.empty()) {
      test::writeFile(folder / (std::string(agentFile) + ".meta.json"), given.meta);
    }
    if (!given.agent.empty())
      test::writeFile(folder / (std::string(agentFile) + ".jsonl"), given.agent);
    std::vector<std::string> shown = shownItems(dir.path() / "s.jsonl");
    // The parent's six items stay whatever the subagent's files hold; only the third item's line
    // may differ.
    ASSERT_EQ(shown.size(), 6u) << given.name;
    EXPECT_EQ(shown[2], agentCall + given.line) << given.name;
  }
}

// The same view shown again reads a subagent's transcript only once it changed: bytes changed
// behind an unchanged size and time are not seen, a grown file is.
TEST(ClaudeSubagents, AnUnchangedSubagentTranscriptIsNotReadAgain) {
  test::TempDir dir;
  fs::path folder = dir.path() / "s" / "subagents";
  fs::create_directories(folder);
  test::writeFile(dir.path() / "s.jsonl", test::readFile(fixture / "parent.jsonl"));
  for (const char* suffix : {".meta.json", ".jsonl"}) {
    fs::copy_file(fixture / "parent/subagents" / (std::string(agentFile) + suffix),
                  folder / (std::string(agentFile) + suffix));
  }
  fs::path agent = folder / (std::string(agentFile) + ".jsonl");
  // This one view serves every call of agentLine below. It is what remembers the subagent's
  // transcript between them, so a new view in the lambda would defeat the test.
  TranscriptView view;
  ConvoSource source{std::nullopt, {(dir.path() / "s.jsonl").string(), "", nullptr}};
  auto agentLine = [&] {
    std::string text;
    appendFilledConvo(text, completeConvo(Json::parse(R"({"chat":"c"})"), source, view, 0));
    Json items = Json::parse(text)["items"];
    return items[2]["tools"][0].value("subagent", "");
  };
  EXPECT_EQ(agentLine(), "general-purpose: 2 tool calls \u00b7 Bash");

  std::string text = test::readFile(agent);
  std::string renamed = text;
  for (std::size_t at = renamed.find("\"Bash\""); at != std::string::npos;
       at = renamed.find("\"Bash\"", at + 1)) {
    // "Grep" is as long as "Bash", six bytes with the quotes, so the file's size does not change.
    renamed.replace(at, 6, "\"Grep\"");
  }
  // Taken before the write, which sets a new time, and put back after it. With size and time both
  // as before, the file looks unchanged.
  fs::file_time_type modified = fs::last_write_time(agent);
  test::writeFile(agent, renamed);
  fs::last_write_time(agent, modified);
  // Still Bash although the file now says Grep, which shows that the earlier result was used
  // again.
  EXPECT_EQ(agentLine(), "general-purpose: 2 tool calls \u00b7 Bash");

  // The empty line adds a byte but no call: the count stays at 2, and the names now come from the
  // new content.
  std::ofstream(agent, std::ios::app) << "\n";
  EXPECT_EQ(agentLine(), "general-purpose: 2 tool calls \u00b7 Grep");
}

TEST(ClaudeSubagents, TheWorkLineCountsTheCallsAndNamesTheFirstTools) {
  struct Case {
    std::string kind;
    std::vector<std::string> calls;
    bool partial;
    std::string line;
  };
  // Repeated calls count but are named once, in the order first seen: Grep, Read, Grep gives 3
  // calls and "Grep, Read". At most four names are shown, so a fifth becomes an ellipsis. An empty
  // kind reads "subagent", and a partial list says "at least" or "seen" because calls may lie
  // before the cut.
  std::vector<Case> cases = {
      {"Explore", {"Read"}, false, "Explore: 1 tool call \u00b7 Read"},
      {"Explore", {"Grep", "Read", "Grep"}, false, "Explore: 3 tool calls \u00b7 Grep, Read"},
      {"", {}, false, "subagent: no tool calls"},
      {"x", {}, true, "x: no tool calls seen"},
      {"x", {"A", "B", "C", "D", "E"}, true, "x: at least 5 tool calls \u00b7 A, B, C, D\u2026"},
  };
  for (const Case& given : cases) {
    EXPECT_EQ(subagentWorkLine(given.kind, given.calls, given.partial), given.line);
  }
}

TEST(ClaudeSubagents, ACutTranscriptSkipsItsPartialFirstLine) {
  std::string agent =
      test::readFile(fixture / "parent/subagents" / (std::string(agentFile) + ".jsonl"));
  EXPECT_EQ(subagentToolCalls(agent, false), (std::vector<std::string>{"Bash", "Bash"}));
  // Cut inside the first call's line: that call is not counted.
  std::size_t firstCall = agent.find("\"tool_use\"");
  // The flag says that the text may begin in the middle of a line. What precedes the first newline
  // is dropped, here the rest of the first call, and the second call remains.
  EXPECT_EQ(subagentToolCalls(agent.substr(firstCall), true), (std::vector<std::string>{"Bash"}));
}

}  // namespace
}  // namespace corvane
