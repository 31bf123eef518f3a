// Gemini CLI hook payloads (in the forms the real CLI sends them) → what the connector sends.
#include "gemini_events.h"

#include <gtest/gtest.h>

#include "agent_event_case.h"

namespace corvane::hook {
namespace {

// The extra text is spliced in straight after the closing quote of the event name, so it must be
// empty or begin with a comma: R"(,"source":"startup")" yields
// "hook_event_name":"SessionStart","source":"startup"}. The parse result is dereferenced
// unchecked, so the assembled text has to be valid JSON.
Json geminiPayload(std::string_view event, std::string_view extra = "") {
  std::string text =
      R"({"session_id":"g-1","transcript_path":"/h/.gemini/tmp/p/chats/session-x-g-1.jsonl",)"
      R"("cwd":"/work","timestamp":"2027-01-04T09:00:00.000Z","hook_event_name":")" +
      std::string(event) + "\"" + std::string(extra) + "}";
  return *parseJson(text);
}

class GeminiEventTable : public testing::TestWithParam<AgentEventCase> {};

TEST_P(GeminiEventTable, HelloAndProgressOfEachEvent) {
  const AgentEventCase& c = GetParam();
  // The transcript head passed here has an empty first prompt but a model, so the expected hello
  // can name the model, while nothing from the transcript competes with the prompt in the payload.
  expectPlan(planGeminiHook(geminiPayload(c.event, c.extra), {777, {"", "gemini-2.5-pro"}}), c,
             *parseJson(R"({"client":"gemini","cwd":"/work",)"
                        R"("transcriptPath":"/h/.gemini/tmp/p/chats/session-x-g-1.jsonl",)"
                        R"("model":"gemini-2.5-pro","pid":777})"),
             "g-1");
}

// The ToolPermission rows show a fallback: with details the note joins title and command, and
// without them it is the bare message. A notification of another type yields neither hello nor
// progress. The AfterAgent reply ends in a newline, so the last line that counts is "All done."
// and not the empty one after it. SessionEnd sends progress although it has no hello.
INSTANTIATE_TEST_SUITE_P(
    Events, GeminiEventTable,
    testing::Values(
        AgentEventCase{"SessionStart", R"(,"source":"startup")", 0, false, ""},
        AgentEventCase{"BeforeAgent", R"(,"prompt":"please greet")", 1, false, "working||"},
        // A shell call is shown by its command, not by the model's description of it.
        AgentEventCase{"BeforeTool",
                       R"(,"tool_name":"run_shell_command",)"
                       R"("tool_input":{"command":"echo hi","description":"Greet"})",
                       1, false, "working|run_shell_command|run_shell_command: echo hi"},
        AgentEventCase{"AfterTool",
                       R"(,"tool_name":"read_file","tool_input":{"file_path":"/work/a.txt"},)"
                       R"("tool_response":{"returnDisplay":""})",
                       1, false, "working|read_file|read_file: /work/a.txt"},
        AgentEventCase{"Notification",
                       R"(,"notification_type":"ToolPermission",)"
                       R"("message":"Tool Confirm Shell Command requires execution",)"
                       R"("details":{"type":"exec","title":"Confirm Shell Command",)"
                       R"("command":"echo hi > out.txt","rootCommand":"echo"})",
                       1, false,
                       "needs-input|ToolPermission|Confirm Shell Command: echo hi > out.txt"},
        AgentEventCase{
            "Notification",
            R"(,"notification_type":"ToolPermission","message":"Tool requires execution")", 1,
            false, "needs-input|ToolPermission|Tool requires execution"},
        AgentEventCase{"Notification", R"(,"notification_type":"Other","message":"x")", -1, false,
                       ""},
        // The turn's reply is all its text: its last line is what it ended with.
        AgentEventCase{
            "AfterAgent",
            R"(,"prompt":"please greet","prompt_response":"Let me run it.\nAll done.\n",)"
            R"("stop_hook_active":false)",
            0, true, "idle||All done."},
        AgentEventCase{"SessionEnd", R"(,"reason":"exit")", -1, false, "ended|exit|"},
        AgentEventCase{"BeforeModel", "", -1, false, ""},
        AgentEventCase{"PreCompress", R"(,"trigger":"auto")", -1, false, ""}));

TEST(GeminiEvents, TheLabelIsTheChatsFirstPromptElseTheEventsOwn) {
  // Inside the raw string \n is a JSON escape, so the parsed prompt has two lines, and only the
  // first becomes the label.
  Json payload = geminiPayload("BeforeAgent", R"(,"prompt":"second prompt\nmore")");
  EXPECT_EQ((*planGeminiHook(payload, {}).hello)["label"], "second prompt");
  // A first prompt from the chat wins over the payload's own prompt. The pid of 0 stands for an
  // unknown process and is left out of the hello, not sent as 0.
  HookPlan plan = planGeminiHook(payload, {0, {"first prompt", ""}});
  EXPECT_EQ((*plan.hello)["label"], "first prompt");
  EXPECT_FALSE(plan.hello->contains("pid"));
}

TEST(GeminiEvents, ChatHeadSkipsTheSessionContext) {
  // A chat is one JSON value per line. The session context also has type "user", but it sits
  // inside a "$set" line, so it must not be mistaken for the person's first prompt.
  std::string chat =
      R"({"sessionId":"g-1","projectHash":"h","startTime":"t","kind":"main"})"
      "\n"
      R"({"$set":{"messages":[{"id":"m0","type":"user","content":[{"text":"<session_context>x"}]}]}})"
      "\n"
      R"({"id":"m1","timestamp":"2027-01-04T09:00:00.000Z","type":"user","content":[{"text":"please greet"}]})"
      "\n"
      R"({"id":"m2","timestamp":"2027-01-04T09:00:01.000Z","type":"gemini","content":"Hi.","model":"gemini-2.5-flash"})"
      "\n";
  TranscriptHead head = readGeminiChatHead(chat);
  EXPECT_EQ(head.firstPrompt, "please greet");
  EXPECT_EQ(head.model, "gemini-2.5-flash");
  // The cut falls inside the model's value on the last line. That line no longer parses and gives
  // no model, while the complete line before it still gives the prompt.
  TranscriptHead cut = readGeminiChatHead(chat.substr(0, chat.find("gemini-2.5")));
  EXPECT_EQ(cut.firstPrompt, "please greet");
  EXPECT_EQ(cut.model, "");
}

TEST(GeminiEvents, AfterAgentHandsQueuedRunsOverWithADenial) {
  HookPlan plan = planGeminiHook(geminiPayload("AfterAgent", R"(,"prompt_response":"Done.")"), {});
  // An empty run list gives no continuation, so the turn is left to end as it would have.
  EXPECT_FALSE(continueGeminiWithRuns(plan, *parseJson(R"({"runs":[]})")));
  std::optional<Continuation> next = continueGeminiWithRuns(
      plan, *parseJson(R"({"runs":[{"text":"Also check"},{"text":"And the docs"}]})"));
  ASSERT_TRUE(next);
  // The texts of the runs are joined by a blank line into one reason. The \n\n here are JSON
  // escapes, so the decision stays a single line closed by a real newline.
  EXPECT_EQ(next->decision, R"({"decision":"deny","reason":"Also check\n\nAnd the docs"})"
                            "\n");
  EXPECT_EQ(next->hello["active"], 1);
  // Neither run carries a delivery id, so the only report is the one on the work itself, with its
  // note from the first run.
  ASSERT_EQ(next->reports.size(), 1u);
  EXPECT_EQ(next->reports[0]["note"], "Also check");
  // A BeforeTool plan does not take runs, so even an answer that holds one must not turn into a
  // denial.
  HookPlan tool = planGeminiHook(geminiPayload("BeforeTool", R"(,"tool_name":"x")"), {});
  EXPECT_FALSE(continueGeminiWithRuns(tool, *parseJson(R"({"runs":[{"text":"x"}]})")));
}

}  // namespace
}  // namespace corvane::hook
