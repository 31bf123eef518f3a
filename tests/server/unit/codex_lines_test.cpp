// Codex CLI's rollout lines as conversation items: a rollout the real CLI wrote (an interactive
// session with shell calls, a permission allowed, denied and asked, Stop hook messages, a resume
// and a queued message; long instruction texts cut), and single lines for the cases it lacks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents/codex_lines.h"
#include "agents/convo.h"
#include "harness.h"
#include "plain_transcript.h"

namespace corvane {
namespace {

constexpr std::uint64_t now = 1'800'000'000'000;

std::string fixture() {
  return test::readFile(std::filesystem::path(CORVANE_TEST_DATA) / "codex_rollout.jsonl");
}

Json readItems(const std::string& text) {
  std::istringstream file(text);
  return readTranscriptItems(file, text.size(), now);
}

// "kind: text" for user and text items, "work: name text | name text" for work items.
std::vector<std::string> shown(const Json& items) {
  std::vector<std::string> lines;
  for (const Json& item : items) {
    std::string line = item["kind"].get<std::string>() + ":";
    if (item["kind"] == "work") {
      for (const Json& tool : item["tools"]) {
        line += " " + tool["name"].get<std::string>() + " " + tool["text"].get<std::string>();
        if (tool.contains("description"))
          line += " (" + tool["description"].get<std::string>() + ")";
      }
    } else {
      line += " " + item["text"].get<std::string>();
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(CodexLines, ARolloutTheCliWroteReadsAsItsConversation) {
  std::string text = fixture();
  ASSERT_FALSE(text.empty());
  Json items = readItems(text);
  const std::string ask = "work: exec_command touch made-by-tool (May I create the file?)";
  EXPECT_EQ(shown(items),
            (std::vector<std::string>{
                "user: esc touch made-by-tool", ask, "text: Fake reply 6.",
                "user: Please also say bye.", "text: Fake reply 7.", "user: esc touch made-by-tool",
                ask, "text: Fake reply 10.", "user: Please also say bye.", "text: Fake reply 11.",
                "user: esc touch made-by-tool", ask, "text: Fake reply 14.", "user: say more",
                "text: Fake reply 15.", "user: queued hello", "text: Fake reply 18."}));
  // Dated by their own timestamps, in order.
  EXPECT_EQ(items[0]["at"], 1799045324289u);  // 2027-01-04T06:48:44.289Z, the prompt's line
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_GT(items[i]["at"].get<std::uint64_t>(), items[i - 1]["at"].get<std::uint64_t>());
  }
  // The oracle reads the whole file the same way, and so does a read from any cut of its tail.
  EXPECT_EQ(items, oracle::plainTranscriptItems(text, false, now));
  for (std::size_t cut : {1000u, 20000u, 40000u}) {
    std::string_view tail = std::string_view(text).substr(cut);
    EXPECT_EQ(transcriptItemsFromTail(tail, true, now),
              oracle::plainTranscriptItems(tail, true, now))
        << "cut at " << cut;
  }
}

// One rollout line of type response_item with the payload.
std::string line(std::string_view payload) {
  return R"({"timestamp":"2027-01-04T06:48:44.224Z","ordinal":7,"type":"response_item","payload":)" +
         std::string(payload) + "}\n";
}

// A rollout that grows (a resumed turn appended) reads as a whole new read reads it, whether it
// grew between two reads through the cache or while it was read (its size taken before): the
// steps' payloads move with the text they point into.
TEST(CodexLines, AGrowingRolloutReadsTheSameAsANewRead) {
  std::string text = fixture();
  std::size_t half = text.find('\n', text.size() / 2) + 1;
  Json whole = readItems(text);
  TranscriptReadCache cache;
  for (std::size_t size : {half, text.size()}) {
    std::istringstream file(text.substr(0, size));
    EXPECT_EQ(readTranscriptItems(file, size, now, cache), readItems(text.substr(0, size)));
  }
  std::istringstream growing(text);
  EXPECT_EQ(readTranscriptItems(growing, half, now), whole);
}

TEST(CodexLines, EachPayloadGivesWhatThePersonAndTheAgentSaidAndDid) {
  struct Case {
    std::string payload;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {R"({"type":"message","role":"user","content":[{"type":"input_text","text":"  hi there \n"}]})",
       {"user: hi there"}},
      // Codex's own context, as user messages: the project's AGENTS.md and the environment.
      {R"({"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>x</INSTRUCTIONS>"},{"type":"input_text","text":"<environment_context>\n  <cwd>/w</cwd>\n</environment_context>"}]})",
       {}},
      {R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<hook_prompt hook_run_id=\"stop:10:/h/hooks.json\">Look again.</hook_prompt>"}]})",
       {"user: Look again."}},
      {R"({"type":"message","role":"user","content":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"data:"},{"type":"input_text","text":"this"}]})",
       {"user: see\n\nthis"}},
      {R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"<permissions instructions>"}]})",
       {}},
      {R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":" Done. ","annotations":[]}]})",
       {"text: Done."}},
      {R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"  "}]})",
       {}},
      {R"({"type":"function_call","name":"exec_command","arguments":"{\"cmd\": \"make test\\nmake install\"}","call_id":"c1"})",
       {"work: exec_command make test …"}},
      {R"({"type":"function_call","name":"view_image","arguments":"{\"path\": \"/w/a.png\"}","call_id":"c2"})",
       {"work: view_image /w/a.png"}},
      {R"({"type":"function_call","name":"exec_command","arguments":"not json","call_id":"c3"})",
       {"work: exec_command not json"}},
      {R"({"type":"function_call_output","call_id":"c1","output":"Output:\nok\n"})", {}},
      {R"({"type":"reasoning","summary":[],"encrypted_content":"xyz"})", {}},
      {R"("not an object")", {}},
  };
  for (const Case& c : cases) {
    std::string text = line(c.payload);
    Json items = readItems(text);
    EXPECT_EQ(shown(items), c.items) << c.payload;
    EXPECT_EQ(items, oracle::plainTranscriptItems(text, false, now)) << c.payload;
  }
  // Calls in a row fold into one work item; other line types give nothing.
  std::string text =
      line(R"({"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"ls\"}"})") +
      R"({"timestamp":"2027-01-04T06:48:45.000Z","ordinal":8,"type":"event_msg","payload":{"type":"token_count"}})" +
      "\n" + line(R"({"type":"function_call_output","call_id":"c","output":"a"})") +
      line(R"({"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"pwd\"}"})");
  EXPECT_EQ(shown(readItems(text)),
            (std::vector<std::string>{"work: exec_command ls exec_command pwd"}));
}

}  // namespace
}  // namespace corvane
