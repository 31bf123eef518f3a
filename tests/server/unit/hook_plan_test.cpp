/*
 * Checks the chain from a Claude Code hook payload to what goes to the server and back to the CLI.
 * planHook turns a payload, the client's details and the head of the transcript into a hello and a
 * progress report, either of which may be absent. For a Stop event, continueWithRuns then combines
 * that plan with the server's answer into a decision, a second hello and further reports. The
 * remaining tests cover the inputs of that path: the transcript's first prompt and model, and the
 * live file that holds the server's port and token.
 */
#include "hook_plan.h"

#include <gtest/gtest.h>

#include "live_server.h"

namespace corvane::hook {
namespace {

// The extra members follow directly after the event name, so they need their leading comma. The
// text must parse, because the result is dereferenced without a check.
Json payloadOf(std::string_view event, std::string_view extra = "") {
  std::string text = R"({"session_id":"s-1","transcript_path":"/t/s-1.jsonl","cwd":"/work",)"
                     R"("hook_event_name":")" +
                     std::string(event) + "\"" + std::string(extra) + "}";
  return *parseJson(text);
}

struct EventCase {
  // It becomes the suffix of the test's name, so it must be unique among the rows and hold only
  // letters, digits or underscores. The event alone would not do, as several rows share
  // Notification or Stop.
  std::string name;
  std::string event;
  std::string extra;  // more members of the payload, each with a leading comma
  // Expected: the hello's "active" (-1 = no hello), whether it takes the runs, and the progress
  // as "status|step|note" ("" = no progress).
  int active;
  // Checked on the plan even when there is no hello, and in the hello as the absence of "peek".
  bool takesRuns;
  std::string progress;
};

class EventTable : public testing::TestWithParam<EventCase> {};

TEST_P(EventTable, HelloAndProgressOfEachEvent) {
  const EventCase& c = GetParam();
  // The transcript head is empty in this table, so notes and steps can come only from the payload.
  // Labels and models have their own test below.
  HookPlan plan = planHook(payloadOf(c.event, c.extra), {"sdk-cli", 4242}, {});
  // A missing hello does not end the case: SessionEnd has none and must still report "ended".
  if (c.active < 0) {
    EXPECT_FALSE(plan.hello);
  } else {
    // An assertion and not an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(plan.hello);
    const Json& hello = *plan.hello;
    EXPECT_EQ(hello["id"], "s-1");
    EXPECT_EQ(hello["cwd"], "/work");
    EXPECT_EQ(hello["transcriptPath"], "/t/s-1.jsonl");
    EXPECT_EQ(hello["client"], "sdk-cli");
    EXPECT_EQ(hello["isCli"], true);
    EXPECT_EQ(hello["hookControlled"], true);
    EXPECT_EQ(hello["claimed"], 1);
    EXPECT_EQ(hello["pid"], 4242);
    EXPECT_EQ(hello["active"], c.active);
    // Only Stop's hello takes the queued runs; the others leave them queued.
    EXPECT_EQ(hello.contains("peek"), !c.takesRuns);
  }
  EXPECT_EQ(plan.takesRuns, c.takesRuns);
  if (c.progress.empty()) {
    EXPECT_FALSE(plan.progress);
  } else {
    ASSERT_TRUE(plan.progress);
    const Json& p = *plan.progress;
    EXPECT_EQ(p["from"], "s-1");
    EXPECT_EQ(p["status"].get<std::string>() + "|" + p["step"].get<std::string>() + "|" +
                  p["note"].get<std::string>(),
              c.progress);
  }
}

// A Stop is "idle" with the first non-blank line of the reply, unless a background task still
// runs. In StopWithBackgroundTasks b1 is completed and drops out, leaving three: b2 has no
// description and is named by its command, the other two are only counted, hence "and 2 more". A
// running task with nothing to name it becomes "a task", and the stray 7 in that list is not
// counted. An idle_prompt notification is inactive, while those that wait for an answer stay
// active. The auth_success one sends a hello but no progress.
INSTANTIATE_TEST_SUITE_P(
    Events, EventTable,
    testing::Values(
        EventCase{"SessionStart", "SessionStart", R"(,"source":"startup")", 0, false, ""},
        EventCase{"UserPromptSubmit", "UserPromptSubmit", R"(,"prompt":"fix it")", 1, false,
                  "working||"},
        EventCase{"PreToolUse", "PreToolUse",
                  R"(,"tool_name":"Bash","tool_input":{"command":"npm test"},"tool_use_id":"t1")",
                  1, false, "working|Bash|Bash: npm test"},
        EventCase{"PermissionRequest", "PermissionRequest",
                  R"(,"tool_name":"Bash","tool_input":{"command":"touch f1"},"prompt_id":"p")", 1,
                  false, "needs-input|PermissionRequest|Bash: touch f1"},
        EventCase{"Elicitation", "Elicitation",
                  R"(,"mcp_server_name":"db","message":"Pick a table","mode":"form")", 1, false,
                  "needs-input|Elicitation|Pick a table"},
        EventCase{"PreToolUseWithoutInput", "PreToolUse", R"(,"tool_name":"TodoWrite")", 1, false,
                  "working|TodoWrite|TodoWrite"},
        EventCase{"PostToolUse", "PostToolUse",
                  R"(,"tool_name":"Read","tool_input":{"file_path":"/a/b.txt"},"duration_ms":3)", 1,
                  false, "working|Read|Read: /a/b.txt"},
        EventCase{
            "PermissionPrompt", "Notification",
            R"(,"message":"Claude needs your permission to use Bash","notification_type":"permission_prompt")",
            1, false, "needs-input|permission_prompt|Claude needs your permission to use Bash"},
        EventCase{
            "IdlePrompt", "Notification",
            R"(,"message":"Claude is waiting for your input","notification_type":"idle_prompt")", 0,
            false, "idle|idle_prompt|Claude is waiting for your input"},
        EventCase{
            "ElicitationDialog", "Notification",
            R"(,"message":"Server asks for a value","notification_type":"elicitation_dialog")", 1,
            false, "needs-input|elicitation_dialog|Server asks for a value"},
        EventCase{"AuthSuccess", "Notification",
                  R"(,"message":"Signed in","notification_type":"auth_success")", 0, false, ""},
        EventCase{
            "Stop", "Stop",
            R"(,"last_assistant_message":"\n All done.\nDetails follow","stop_hook_active":false)",
            0, true, "idle||All done."},
        // Payloads as the CLI sends them: a shell and a subagent started in the background.
        EventCase{
            "StopWithABackgroundSubagent", "Stop",
            R"(,"last_assistant_message":"Started it.","background_tasks":[{"id":"acac9a8","type":"subagent","status":"running","description":"bg check","agent_type":"general-purpose"}],"session_crons":[])",
            0, true, "working||bg check in the background"},
        EventCase{
            "StopWithBackgroundTasks", "Stop",
            R"(,"last_assistant_message":"Started.","background_tasks":[{"id":"b1","type":"shell","status":"completed","description":"done"},{"id":"b2","type":"shell","status":"running","command":"sleep 4; echo bg-done"},{"id":"b3","type":"subagent","status":"running"},{"status":"running"}])",
            0, true, "working||sleep 4; echo bg-done and 2 more in the background"},
        EventCase{
            "StopWithBackgroundTasksDone", "Stop",
            R"(,"last_assistant_message":"Okay.","background_tasks":[{"id":"b1","type":"shell","status":"completed"}],"session_crons":[])",
            0, true, "idle||Okay."},
        EventCase{"StopWithAnUnnamedBackgroundTask", "Stop",
                  R"(,"last_assistant_message":"x","background_tasks":[{"status":"running"},7])", 0,
                  true, "working||a task in the background"},
        EventCase{"SessionEnd", "SessionEnd", R"(,"reason":"prompt_input_exit")", -1, false,
                  "ended|prompt_input_exit|"},
        EventCase{"UnknownEvent", "PreCompact", "", -1, false, ""}),
    [](const testing::TestParamInfo<EventCase>& test) { return test.param.name; });

TEST(HookPlan, NoSessionIdNoPlan) {
  // Without a session id there is nothing to address a hello or a progress report to, so the plan
  // stays empty even for a known event.
  HookPlan plan = planHook(*parseJson(R"({"hook_event_name":"PreToolUse"})"), {"cli", 1}, {});
  EXPECT_FALSE(plan.hello);
  EXPECT_FALSE(plan.progress);
}

TEST(HookPlan, ClientLabelAndModel) {
  // The first prompt of the transcript names the chat; the payload's prompt only until the
  // transcript holds one.
  Json first = payloadOf("UserPromptSubmit", R"(,"prompt":"\n\n  Refactor the parser  \nsteps")");
  // With an empty transcript head the label comes from the payload: blank lines before the text
  // are skipped, the line is trimmed, and "steps" on the next line is dropped.
  EXPECT_EQ((*planHook(first, {"cli", 0}, {}).hello)["label"], "Refactor the parser");
  Json later = payloadOf("UserPromptSubmit", R"(,"prompt":"second prompt")");
  HookPlan plan = planHook(later, {"claude-vscode", 0}, {"First prompt", "claude-x"});
  EXPECT_EQ((*plan.hello)["label"], "First prompt");
  EXPECT_EQ((*plan.hello)["model"], "claude-x");
  // The client "claude-vscode" is not a command line client, unlike the "sdk-cli" of the table
  // above. The pid of 0 given with it is omitted from the hello.
  EXPECT_EQ((*plan.hello)["isCli"], false);
  EXPECT_FALSE(plan.hello->contains("pid"));
  // A label is cut after 80 characters and the ellipsis is added to them, so 100 characters become
  // 80 and the mark.
  EXPECT_EQ(labelFromPrompt(std::string(100, 'x')), std::string(80, 'x') + "\u2026");
  EXPECT_EQ(labelFromPrompt(" \n\t\n"), "");
}

TEST(TranscriptHead, FirstPromptThePersonWroteAndTheModel) {
  // The first four lines must all be passed over: a queue operation, a meta message, a command
  // wrapped in tags and a message that holds only a tool result. The fifth is the person's own,
  // and its text part is found behind an image part. The last line, "later", must not replace it.
  std::string head =
      R"({"type":"queue-operation","operation":"enqueue","content":"hi"})"
      "\n"
      R"({"type":"user","isMeta":true,"message":{"role":"user","content":"meta"}})"
      "\n"
      R"({"type":"user","message":{"role":"user","content":"<command-name>/clear</command-name>"}})"
      "\n"
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"r"}]}})"
      "\n"
      R"({"type":"user","message":{"role":"user","content":[{"type":"image"},{"type":"text","text":"Look at this\nplease"}]}})"
      "\n"
      R"({"type":"assistant","message":{"model":"claude-test-1","content":[{"type":"text","text":"ok"}]}})"
      "\n"
      R"({"type":"user","message":{"role":"user","content":"later"}})"
      "\n";
  TranscriptHead found = readTranscriptHead(head);
  EXPECT_EQ(found.firstPrompt, "Look at this\nplease");
  EXPECT_EQ(found.model, "claude-test-1");
  // A line cut off by the end of the head is not read.
  EXPECT_EQ(readTranscriptHead(R"({"type":"user","message":{"content":"cut)").firstPrompt, "");
  // Neither a line that is no JSON nor one that is broken but properly ended by a newline may stop
  // the reader or yield a prompt.
  EXPECT_EQ(readTranscriptHead("not json\n{\"type\":\"user\"\n").firstPrompt, "");
}

TEST(StopRuns, QueuedRunsBecomeTheStopHooksContextAsTheUsersWordsFromCorvane) {
  HookPlan plan = planHook(payloadOf("Stop"), {"sdk-cli", 7}, {"Task", ""});
  // The controller's "say": "task" as shown, "text" the whole message; a bare run: a task and
  // its files.
  Json answer = *parseJson(
      R"({"ok":true,"runs":[)"
      R"({"task":"first message","text":" first message\n\n- a.png ","flow":{"delivery":"d1"}},)"
      R"({"task":"","text":"","flow":null},)"
      R"({"task":" look ","text":"","flow":{"files":["/tmp/a.png","",7,"/tmp/b.txt"]}})"
      R"(]})");
  std::optional<Continuation> next = continueWithRuns(plan, answer);
  ASSERT_TRUE(next);
  // The introduction stands once, before the first message, however many runs follow, and blank
  // lines separate the parts. The whole decision is one line of JSON with a newline at its end.
  EXPECT_EQ(
      next->decision,
      R"({"hookSpecificOutput":{"additionalContext":"The user sent this from the Corvane page: first message\n\n- a.png\n\nlook\n\nAttached files (open each with the Read tool, which shows images too):\n- /tmp/a.png\n- /tmp/b.txt","hookEventName":"Stop"}})"
      "\n");
  EXPECT_EQ(next->hello["active"], 1);
  // This second hello marks the session active again but only peeks, so runs queued in the
  // meantime stay for a later Stop to take.
  EXPECT_EQ(next->hello["peek"], true);
  // The controller learns which deliveries were taken, then that the session works on them.
  ASSERT_EQ(next->reports.size(), 2u);
  EXPECT_EQ(next->reports[0],
            *parseJson(R"({"from":"s-1","note":"","status":"delivered","step":"d1"})"));
  EXPECT_EQ(next->reports[1]["status"], "working");
  EXPECT_EQ(next->reports[1]["step"], "");
  // The note is only the first line of the first message, so the attached "- a.png" does not
  // appear in it.
  EXPECT_EQ(next->reports[1]["note"], "first message");
}

TEST(StopRuns, NoRunsNeverBlocks) {
  HookPlan stop = planHook(payloadOf("Stop", R"(,"stop_hook_active":true)"), {"cli", 0}, {});
  // In turn: an empty list, no list, an answer that is not an object, a run with only blank text,
  // and a list of the wrong type. In each case the session must be allowed to stop, so no decision
  // is returned.
  for (const char* answer : {R"({"ok":true,"runs":[]})", R"({"ok":true})", R"([])",
                             R"({"runs":[{"task":"  ","text":""}]})", R"({"runs":"x"})"}) {
    EXPECT_FALSE(continueWithRuns(stop, *parseJson(answer))) << answer;
  }
  // Runs handed to any other event's hello would be lost: those hellos never take them.
  HookPlan tool = planHook(payloadOf("PreToolUse"), {"cli", 0}, {});
  // The answer holds a usable run, so the refusal can come only from the plan, whose event does
  // not take runs.
  EXPECT_FALSE(continueWithRuns(tool, *parseJson(R"({"runs":[{"task":"x"}]})")));
}

TEST(LiveFile, PortAndTokenOrNothing) {
  std::optional<LiveServer> live = parseLiveFile(R"({"pid":5,"port":4747,"token":"abc"})");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->port, 4747);
  EXPECT_EQ(live->token, "abc");
  // A port must be a number from 1 to 65535, so 0, -1, 70000 and the string "4747" are refused, as
  // is an empty token. Empty text and a top-level array give nothing either, and raise no error.
  for (const char* bad : {"", "{}", R"({"port":0,"token":"a"})", R"({"port":70000,"token":"a"})",
                          R"({"port":"4747","token":"a"})", R"({"port":4747,"token":""})",
                          R"({"port":-1,"token":"a"})", "[4747]"}) {
    EXPECT_FALSE(parseLiveFile(bad)) << bad;
  }
}

TEST(LiveFile, OverrideElseThreeStepsAboveTheExecutable) {
  EXPECT_EQ(liveFilePath("/x/live.json", "/r/app/bin/corvane_hook"), "/x/live.json");
  // An empty override counts as none. From the executable the path then climbs from
  // /r/app/bin/corvane_hook over /r/app/bin and /r/app to /r, and adds server/live.json there.
  EXPECT_EQ(liveFilePath(std::string(), std::filesystem::path("/r/app/bin/corvane_hook")),
            std::filesystem::path("/r/server/live.json"));
  EXPECT_FALSE(liveFilePath(std::nullopt, std::nullopt));
  // A bare file name has no directories to climb, so there is no path, and none is made up
  // relative to the working directory.
  EXPECT_FALSE(liveFilePath(std::nullopt, std::filesystem::path("corvane_hook")));
}

}  // namespace
}  // namespace corvane::hook
