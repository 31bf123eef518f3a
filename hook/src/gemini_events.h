// What the connector sends for one Gemini CLI hook event, as pure functions of the event's
// payload, the agent's process and the head of its chat file. Every payload carries session_id,
// transcript_path (the chat file), cwd and hook_event_name:
//   SessionStart              hello (idle);
//   BeforeAgent               hello, working (its "prompt" is the turn's);
//   BeforeTool, AfterTool     hello, working with the tool and what it acts on;
//   Notification              of notification_type "ToolPermission": hello, needs input with
//                             the tool's details (the CLI takes no answer through it);
//   AfterAgent                hello that takes the queued runs, idle with the turn's last reply
//                             (the last line of "prompt_response");
//   SessionEnd                ended.
// The label is the chat's first prompt, else the event's own. An AfterAgent hook that answers
// {"decision":"deny","reason"} makes the CLI send the reason to the model as a new prompt, so
// queued runs are handed over there; without queued runs it prints nothing and the turn ends.
#pragma once

#include <optional>
#include <string_view>

#include "agent_reports.h"
#include "hook_plan.h"
#include "util/json.h"

namespace corvane::hook {

inline constexpr std::string_view geminiClient = "gemini";

// What one payload of Gemini CLI tells about its session (the table above).
EventMeaning geminiEventMeaning(const Json& payload);

// The hello and progress for one payload (planAgentHook of its meaning); an empty plan for a
// payload without a session id or with an event the connector does not report.
HookPlan planGeminiHook(const Json& payload, const AgentContext& context);

// After AfterAgent's hello: the "deny" decision that hands the queued runs over, when there are
// any.
std::optional<Continuation> continueGeminiWithRuns(const HookPlan& plan, const Json& helloAnswer);

// The first prompt the person wrote and the model of the first reply, from the first bytes of a
// chat file.
TranscriptHead readGeminiChatHead(std::string_view bytes);

}  // namespace corvane::hook
