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

// What one event of an agent tells about its session, as its agent's file reads it.
struct EventMeaning {
  enum class Kind {
    none,       // nothing to report
    started,    // the session is there, between turns
    working,    // in a turn
    asks,       // in a turn, waiting for the person
    turnEnded,  // the turn is over: the queued runs may be handed over
    ended,      // the session is over
  };
  Kind kind = Kind::none;
  std::string step;    // the progress report's step (the tool; for "ended" the reason)
  std::string note;    // the progress report's note
  std::string prompt;  // the event's prompt, for the label when the transcript tells none
  std::string model;   // the event's model, when it tells one
};

// The hello and progress of one event of `client`: every event but the end refreshes the session
// with a hello (that takes the queued runs only at the end of a turn); "working", "needs-input",
// "idle" and "ended" are reported with the meaning's step and note. An empty plan for a payload
// without a session id or an event of no meaning.
HookPlan planAgentHook(std::string_view client, const Json& payload, const AgentContext& context,
                       const EventMeaning& meaning);

// A string member of `object`, or empty.
std::string textMember(const Json& object, std::string_view key);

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
