// What the Claude Code connector sends for one hook event, as pure functions of the event's
// payload, its environment and the head of its transcript. The connector's I/O (standard input,
// the server's address, the HTTP calls) lives in main.cpp; everything it decides lives here.
//
// Every event but SessionEnd refreshes the session with a hello; only Stop takes the runs queued
// for the chat (every other hello peeks), and only queued runs make Stop print an output, so the
// connector can never keep a session going on its own. A PermissionRequest or Elicitation marks
// the session as needing input (what it asks is sent apart, permission_wait.h). A Stop whose
// "background_tasks" still run (a background shell, a subagent) reports the session working on
// them, not idle; its hello still says the turn is over, so that the idle waiter stays. Claude
// Code starts a turn of its own when they end, whose Stop then reports idle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvane::hook {

// Cuts of the texts the connector sends.
inline constexpr std::size_t labelChars = 80;
inline constexpr std::size_t noteChars = 300;

// What the hook's environment tells: CLAUDE_CODE_ENTRYPOINT and CLAUDE_PID.
struct HookEnvironment {
  std::string entrypoint;
  std::uint64_t claudePid = 0;
};

// What the transcript's first lines tell: the first prompt the person wrote and the model.
struct TranscriptHead {
  std::string firstPrompt;
  std::string model;
};

struct HookPlan {
  std::optional<Json> hello;     // body of POST /api/hello
  std::optional<Json> progress;  // body of POST /api/progress, sent after the hello
  bool takesRuns = false;        // Stop: the hello's queued runs decide what comes next
};

// What a Notification's "notification_type" says about the session: a permission dialog or an
// elicitation form asks the person something (needs input); "idle_prompt" ("Claude is waiting
// for your input") only repeats that the turn is over (idle); any other type changes nothing.
enum class NotificationMeaning { none, needsInput, idle };
NotificationMeaning notificationMeaning(std::string_view type);

// The hello and progress for one payload; an empty plan for a payload without a session id or
// with an event the connector does not report.
HookPlan planHook(const Json& payload, const HookEnvironment& environment,
                  const TranscriptHead& head);

// After Stop's hello: when its answer carries runs with something to say, the output to print
// (one line of JSON: the message, after corvaneHandOverPrefix, as the hook's additional context,
// which makes the session go on with it), the hello that marks the session active again, and the
// progress reports:
// "delivered" for each run whose "flow" names its delivery, then "working" with the message's
// first line.
struct Continuation {
  std::string decision;
  Json hello;
  std::vector<Json> reports;
};
std::optional<Continuation> continueWithRuns(const HookPlan& plan, const Json& helloAnswer);

// The progress reports of a session that took runs: "delivered" for each run whose "flow" names
// its delivery, then "working" with the message's first line.
std::vector<Json> takenReports(const std::string& session, const Json& runs,
                               std::string_view message);

// The message a list of queued runs gives the session, the runs apart by a blank line; empty when
// none has anything to say. A run's "text" is the whole message as its sender made it; without
// one, its "task" with the files of the run (or of its "flow") listed.
std::string messageOfRuns(const Json& runs);

// The display name made of a prompt: its first line that is not blank, trimmed and cut.
std::string labelFromPrompt(std::string_view prompt);

// The first prompt and the model found in the first bytes of a Claude Code transcript.
TranscriptHead readTranscriptHead(std::string_view bytes);

// The way every agent's transcript head is read: its complete lines in order until both the first
// prompt and the model are known; a line is parsed only while it may give one of them (it holds
// `promptMark` while the prompt is missing, or `modelMark` while the model is), which spares
// parsing the large lines of other kinds, and `take` fills what the parsed line gives.
TranscriptHead readHeadLines(std::string_view bytes, std::string_view promptMark,
                             std::string_view modelMark,
                             const std::function<void(const Json&, TranscriptHead&)>& take);

}  // namespace corvane::hook
