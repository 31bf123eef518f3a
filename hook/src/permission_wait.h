// The connector's waiting events, as pure functions: a PermissionRequest (a tool to allow, or
// AskUserQuestion's questions) or an Elicitation (an MCP server's form) becomes the ask that
// POST /api/ask holds open, and the server's answer to it becomes the decision printed in Claude
// Code's form. No answer, or an ask closed without a decision, prints nothing: the terminal's
// dialog then goes on as if there were no hook.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "hook_plan.h"
#include "util/json.h"

namespace corvane::hook {

// Cuts of what an ask shows: each string of a tool's input, and the lines of an edit's diff.
inline constexpr std::size_t askStringChars = 8000;
inline constexpr std::size_t diffLines = 40;

// The body of POST /api/ask for a PermissionRequest or Elicitation payload with a session id:
// {"id","kind","tool","summary","input","suggestions"}; nothing for any other payload.
// "kind" is "question" for AskUserQuestion, "permission" for every other tool, "elicitation" for
// a form. Each suggestion is {"text": in plain words, "raw": the CLI's own}.
std::optional<Json> askOfPayload(const Json& payload);

// Set to 1 by whoever starts a headless run (`claude -p`, the SDK) that a person follows on the
// page: its requests then wait for the page's answer too.
inline constexpr const char* askFromPageVariable = "CORVANE_ASK_FROM_PAGE";
// Whether a request waits for an answer from the page: always in an interactive session (its
// terminal dialog shows meanwhile); in a headless run, which has no dialog and may have nobody
// watching, only when askFromPageVariable says "1" — else the run refuses the call at once, as
// it does without the connector.
bool asksWaitForThePage(const HookEnvironment& environment,
                        const std::optional<std::string>& askFromPage);

// A permission suggestion of the CLI in plain words: "Allow access to /tmp/x for this session".
std::string suggestionText(const Json& suggestion);

// How a CLI takes a PermissionRequest's answer from the hook. Claude Code takes
// updatedPermissions and updatedInput; Codex CLI refuses a decision that carries either (they
// are reserved there), so its "always" is a plain allow. Claude Code shows its own dialog while
// the hook waits (the first answer wins), so the page may answer for as long as the installed
// timeout of 600 s allows; Codex CLI's terminal shows only "Running hook" until the hook returns
// and asks at the terminal after it, so the page gets a short window before the terminal does.
struct DecisionForm {
  bool updates = true;
  std::chrono::seconds pageWindow{597};
};
inline constexpr std::chrono::seconds shortPageWindow{30};
inline constexpr DecisionForm claudeCodeDecision{};
inline constexpr DecisionForm codexDecision{.updates = false, .pageWindow = shortPageWindow};

// The form for a request: Codex CLI's; Claude Code's, with the short window for an MCP form
// (Elicitation) in an interactive session, whose terminal draws the form only after the hook
// returns, unlike its permission dialog; a headless run has no terminal to hold back.
DecisionForm decisionFormFor(bool codex, std::string_view event,
                             const HookEnvironment& environment);

// The line to print for the server's answer ({"decision","message","answers"}) to the payload's
// ask; empty when there is no decision. "always" allows with the CLI's own suggestions as
// updatedPermissions (each with a destination); a question's answers go through updatedInput.
std::string decisionOutput(const Json& payload, const Json& answer,
                           DecisionForm form = claudeCodeDecision);

}  // namespace corvane::hook
