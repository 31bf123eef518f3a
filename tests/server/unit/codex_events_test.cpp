// Codex CLI hook payloads (in the forms the real CLI sends them) → what the connector sends.
#include "codex_events.h"

#include <gtest/gtest.h>

#include "agent_event_case.h"

#include "permission_wait.h"

namespace corvane::hook {
namespace {

// The extra text goes in right after the event's name, so it must be empty or start with its own
// comma: "Stop" with ,"reason":"x" ends as "hook_event_name":"Stop","reason":"x"}.
Json codexPayload(std::string_view event, std::string_view extra = "") {
  std::string text =
      R"({"session_id":"c-1","transcript_path":"/h/.codex/sessions/rollout-c-1.jsonl",)"
      R"("cwd":"/work","model":"gpt-5-codex","permission_mode":"default","hook_event_name":")" +
      std::string(event) + "\"" + std::string(extra) + "}";
  // The result is dereferenced without a check, so the extra text has to leave the whole valid
  // JSON.
  return *parseJson(text);
}

class CodexEventTable : public testing::TestWithParam<AgentEventCase> {};

TEST_P(CodexEventTable, HelloAndProgressOfEachEvent) {
  const AgentEventCase& c = GetParam();
  // The context holds the process id and an empty rollout head, so the model in the expected hello
  // can only come from the payload. The same hello fields and session are expected for every row
  // that has a hello.
  expectPlan(planCodexHook(codexPayload(c.event, c.extra), {4242, {}}), c,
             *parseJson(R"({"client":"codex","cwd":"/work",)"
                        R"("transcriptPath":"/h/.codex/sessions/rollout-c-1.jsonl",)"
                        R"("model":"gpt-5-codex","pid":4242})"),
             "c-1");
}

// The last string of a row is the expected progress, its parts joined by bars: PreToolUse gives
// the status working, the tool Bash and the tool with its command. It is empty for SessionStart,
// PreCompact and SubagentStop. For Stop the message's first line that is not blank is shown, so
// "\nAll done.\nDetails follow." becomes "All done."
INSTANTIATE_TEST_SUITE_P(
    Events, CodexEventTable,
    testing::Values(
        AgentEventCase{"SessionStart", R"(,"source":"startup")", 0, false, ""},
        AgentEventCase{"UserPromptSubmit", R"(,"turn_id":"t","prompt":"run it")", 1, false,
                       "working||"},
        AgentEventCase{
            "PreToolUse",
            R"(,"tool_name":"Bash","tool_input":{"command":"echo hooked"},"tool_use_id":"c")", 1,
            false, "working|Bash|Bash: echo hooked"},
        AgentEventCase{"PostToolUse",
                       R"(,"tool_name":"Bash","tool_input":{"command":"echo hooked"},)"
                       R"("tool_response":"hooked\n")",
                       1, false, "working|Bash|Bash: echo hooked"},
        // The model's justification comes as "description": the command is what is shown.
        AgentEventCase{"PermissionRequest",
                       R"(,"tool_name":"Bash","tool_input":{"command":"touch f",)"
                       R"("description":"May I create the file?"})",
                       1, false, "needs-input|PermissionRequest|Bash: touch f"},
        AgentEventCase{"Stop",
                       R"(,"turn_id":"t","stop_hook_active":false,)"
                       R"("last_assistant_message":"\nAll done.\nDetails follow.")",
                       0, true, "idle||All done."},
        AgentEventCase{"SessionEnd", R"(,"reason":"other")", -1, false, "ended|other|"},
        AgentEventCase{"PreCompact", "", -1, false, ""},
        AgentEventCase{"SubagentStop", "", -1, false, ""}));

TEST(CodexEvents, APayloadWithoutASessionGivesNothing) {
  // Stop normally reports idle, as the table shows; without a session_id there is no chat to
  // report it for, so both parts stay empty.
  HookPlan plan = planCodexHook(*parseJson(R"({"hook_event_name":"Stop"})"), {});
  EXPECT_FALSE(plan.hello);
  EXPECT_FALSE(plan.progress);
}

TEST(CodexEvents, TheLabelIsTheRolloutsFirstPromptElseTheEventsOwn) {
  Json payload = codexPayload("UserPromptSubmit", R"(,"prompt":"second prompt")");
  // The empty context has no prompt from the rollout, so the label falls back to the prompt in the
  // event.
  EXPECT_EQ((*planCodexHook(payload, {}).hello)["label"], "second prompt");
  AgentContext context{0, {"first prompt", "gpt-5"}};
  HookPlan plan = planCodexHook(payload, context);
  EXPECT_EQ((*plan.hello)["label"], "first prompt");
  // A process id of 0 means that none is known, and the field is left out rather than sent as 0.
  EXPECT_FALSE(plan.hello->contains("pid"));
  // The payload's model wins; SessionEnd-like payloads without one take the rollout's.
  EXPECT_EQ((*plan.hello)["model"], "gpt-5-codex");
  Json noModel = *parseJson(R"({"session_id":"c-1","hook_event_name":"SessionStart"})");
  EXPECT_EQ((*planCodexHook(noModel, context).hello)["model"], "gpt-5");
}

TEST(CodexEvents, RolloutHeadSkipsCodexsOwnContext) {
  std::string rollout =
      R"({"timestamp":"t","ordinal":0,"type":"session_meta","payload":{"id":"c-1"}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[]}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[)"
      R"({"type":"input_text","text":"<environment_context>\n<cwd>/w</cwd>"}]}})"
      "\n"
      R"({"type":"turn_context","payload":{"turn_id":"t","model":"gpt-5-codex"}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[)"
      R"({"type":"input_text","text":"please greet"}]}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[)"
      R"({"type":"input_text","text":"later"}]}})"
      "\n";
  // The developer's message and the user message that opens with <environment_context> are passed
  // over, so "please greet" is the first prompt, and "later" does not replace it. The model comes
  // from the turn_context line, not from a message.
  TranscriptHead head = readRolloutHead(rollout);
  EXPECT_EQ(head.firstPrompt, "please greet");
  EXPECT_EQ(head.model, "gpt-5-codex");
  // A line cut by the end of the bytes read is not used.
  TranscriptHead cut = readRolloutHead(rollout.substr(0, rollout.find("please") + 3));
  // The text ends after "ple", inside the prompt's line. That line is no longer whole JSON and
  // gives nothing, while the turn_context line before it is complete and still gives the model.
  EXPECT_EQ(cut.firstPrompt, "");
  EXPECT_EQ(cut.model, "gpt-5-codex");
}

TEST(CodexEvents, StopHandsQueuedRunsOverWithABlock) {
  HookPlan plan = planCodexHook(codexPayload("Stop", R"(,"last_assistant_message":"Done.")"), {});
  // Neither an empty list nor a run of blanks alone may hold the agent back: a block without a
  // reason would give it nothing to do.
  EXPECT_FALSE(continueCodexWithRuns(plan, *parseJson(R"({"runs":[]})")));
  EXPECT_FALSE(continueCodexWithRuns(plan, *parseJson(R"({"runs":[{"text":"  "}]})")));
  std::optional<Continuation> next =
      continueCodexWithRuns(plan, *parseJson(R"({"runs":[{"text":"Also check the tests"}]})"));
  ASSERT_TRUE(next);
  // The run's text becomes the reason of the block, and the line ends with a newline.
  EXPECT_EQ(next->decision, R"({"decision":"block","reason":"Also check the tests"})"
                            "\n");
  // The Stop itself would have reported idle. Since the agent goes on with the run, the hello and
  // the one report that come with the decision show it at work instead.
  EXPECT_EQ(next->hello["active"], 1);
  EXPECT_EQ(next->hello["peek"], true);
  ASSERT_EQ(next->reports.size(), 1u);
  EXPECT_EQ(next->reports[0]["status"], "working");
  // Any other event never hands runs over.
  HookPlan tool = planCodexHook(codexPayload("PreToolUse", R"(,"tool_name":"Bash")"), {});
  // The run here has usable text, so it is the plan's event that makes the answer empty.
  EXPECT_FALSE(continueCodexWithRuns(tool, *parseJson(R"({"runs":[{"text":"x"}]})")));
}

// Codex takes allow or deny only: "always" allows, and nothing else is carried.
TEST(CodexEvents, PermissionDecisionsInCodexsForm) {
  // The payload carries a suggested rule on purpose: the output expected for "always" below has no
  // trace of it.
  Json payload =
      codexPayload("PermissionRequest", R"(,"tool_name":"Bash","tool_input":{"command":"touch f"},)"
                                        R"("permission_suggestions":[{"type":"addRules"}])");
  struct Case {
    std::string answer;
    std::string printed;
  };
  // "always" prints the same as "allow", and its answers are dropped; "deny" keeps its message. A
  // decision that is none of these prints nothing, so no choice is made in the user's name.
  for (const Case& c : {
           Case{R"({"decision":"allow"})",
                R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},)"
                R"("hookEventName":"PermissionRequest"}})"},
           Case{R"({"decision":"always","answers":{"a":"b"}})",
                R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},)"
                R"("hookEventName":"PermissionRequest"}})"},
           Case{R"({"decision":"deny","message":"Not there."})",
                R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Not there."},)"
                R"("hookEventName":"PermissionRequest"}})"},
           Case{R"({"decision":"later"})", ""},
       }) {
    std::string printed = decisionOutput(payload, *parseJson(c.answer), codexDecision);
    // Printed output ends with a newline, but an unknown decision must give a wholly empty string,
    // not a lone newline.
    EXPECT_EQ(printed, c.printed.empty() ? "" : c.printed + "\n") << c.answer;
  }
}

}  // namespace
}  // namespace corvane::hook
