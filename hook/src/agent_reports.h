// What the Codex and Gemini connectors send, in the shapes the Claude Code connector sends them:
// the hello of a session, a progress report, and the hand-over of queued runs at the end of a
// turn. Pure functions; each agent's file (codex_events.h, gemini_events.h) decides which event
// sends what.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hook_plan.h"
#include "util/json.h"

namespace corvane::hook {

// What the connector knows of a session beside its event's payload: the agent's process (for
// liveness, 0 when unknown) and what the head of its transcript tells.
struct AgentContext {
  std::uint64_t pid = 0;
  TranscriptHead head;
};

// A string member of `object`, or empty.
std::string textMember(const Json& object, std::string_view key);

// The body of POST /api/hello for a terminal session of `client`: the label made of `prompt`
// (none when it has no text: the server keeps the one it has), and `peek` unless the event may
// take the queued runs.
Json agentHello(std::string_view client, const std::string& session, const Json& payload,
                const AgentContext& context, std::string_view prompt, std::string_view model,
                bool active, bool takesRuns);

// The body of POST /api/progress, its note trimmed and cut to noteChars.
Json progressReport(const std::string& session, std::string_view status, std::string_view step,
                    std::string_view note);

// "Bash: npm test" for a tool and its input: the input's `target` member when it is a string that
// is not blank (the command of a shell tool, rather than the model's description of it), else the
// input's summary; the tool's name alone when its input has nothing to show.
std::string toolCallNote(std::string_view tool, const Json* input, std::string_view target);

// After the hello of an event that takes runs: when its answer carries runs with something to
// say, `decision` with the message as its "reason" (one line of JSON), the hello that marks the
// session active again, and the reports of takenReports.
std::optional<Continuation> handOverRuns(const HookPlan& plan, const Json& helloAnswer,
                                         Json decision);

}  // namespace corvane::hook
