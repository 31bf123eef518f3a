// What the connector sends for one Codex CLI hook event, as pure functions of the event's payload,
// the agent's process and the head of its rollout. Codex's events carry Claude Code's names and
// members (session_id, transcript_path = the rollout, cwd, model, tool_name, tool_input, prompt,
// last_assistant_message, reason):
//   SessionStart       hello (idle);
//   UserPromptSubmit   hello, working;
//   PreToolUse         hello, working with the tool and its command; PostToolUse the same;
//   PermissionRequest  hello, needs input with what is asked (the ask itself: permission_wait.h);
//   Stop               hello that takes the queued runs, idle with the last reply;
//   SessionEnd         ended.
// The label is the rollout's first prompt, else the event's own. A Stop hook that answers
// {"decision":"block","reason"} makes Codex send the reason to the model as the turn's next user
// message, so queued runs are handed over at Stop as for Claude Code; without queued runs Stop
// prints nothing and the turn ends.
#pragma once

#include <optional>
#include <string_view>

#include "agent_reports.h"
#include "hook_plan.h"
#include "util/json.h"

namespace corvane::hook {

inline constexpr std::string_view codexClient = "codex";

// What one payload of Codex CLI tells about its session (the table above).
EventMeaning codexEventMeaning(const Json& payload);

// The hello and progress for one payload (planAgentHook of its meaning); an empty plan for a
// payload without a session id or with an event the connector does not report.
HookPlan planCodexHook(const Json& payload, const AgentContext& context);

// After Stop's hello: the "block" decision that hands the queued runs over, when there are any.
std::optional<Continuation> continueCodexWithRuns(const HookPlan& plan, const Json& helloAnswer);

// The first prompt the person wrote (a user message that is not Codex's own context) and the
// model of the first turn, from the first bytes of a rollout.
TranscriptHead readRolloutHead(std::string_view bytes);

}  // namespace corvane::hook
