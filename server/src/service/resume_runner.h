// Headless resume of an idle chat by its own agent (agents/agent.h: the row's resumeCommand): one
// run of the agent's CLI per message, in the chat's folder, its reply recorded in the chat's log.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent.h"
#include "platform/platform.h"
#include "util/json.h"

namespace corvane {

struct ServerState;

// A run that has not ended after this long is killed; what it printed so far is the reply.
inline constexpr std::chrono::minutes resumeTimeLimit{30};

// Set to "1" for every resume run: the connector's permission requests in a headless run then
// wait for the page's answer instead of being refused at once.
inline constexpr std::string_view askFromPageVariable = "CORVANE_ASK_FROM_PAGE";

struct ResumeJob {
  // The chat's agent, one of the rows of agent.h, with a resume command.
  const Agent* agent = nullptr;
  ResumeRequest request;
  std::string workingFolder;
  std::shared_ptr<ServerState> state;
  // The delivery the run carries out, as the controller records it: its id, "say" or "run", and
  // the text shown. No id: no record.
  std::string delivery{};
  std::string kind{};
  std::string shown{};
};

// The line that tells the controller how a resume's delivery stands: an operation
// {"op":"resume-delivery","session","id","kind","text","state","note"} with state "sent" (the run
// started), "delivered" (the agent answered) or "failed" (with why in the note).
Json resumeDeliveryLine(const ResumeJob& job, std::string_view state, std::string_view note);

// A resume's reply and, when it failed, why (empty when the agent answered).
struct ResumeOutcome {
  std::string reply;
  std::string failure;
};

// <process id>-<milliseconds>-<counter>: apart even for runs started in the same millisecond.
std::string resumeTempTag();

// The child of one resume: the agent's resume command with askFromPageVariable set, in the chat's
// folder (the server's own when the folder is not known), its output streams not set yet. The
// agent must have a resume command.
platform::ChildOptions resumeChild(const Agent& agent, const ResumeRequest& request,
                                   const std::string& workingFolder);

// Why a resume cannot run as asked, said before it is accepted: the HTTP status and a sentence
// for the page.
struct ResumeRefusal {
  int status = 0;
  std::string text;
};
// Refuses an agent that has no resume command (409, naming it), a prompt holding a NUL character
// (400: the system would cut the prompt there), a chat folder that no longer exists (409, naming
// it), and a command larger than the system takes (413, with the sizes); nothing when the run may
// go ahead.
std::optional<ResumeRefusal> checkResume(const Agent& agent, const ResumeRequest& request,
                                         const std::string& workingFolder);

// How the resume command's run (resumeChild) went: its standard output is the reply (its error
// output when that is empty); a run that could not start, ran past resumeTimeLimit or ended with
// a status other than 0 failed, and so does one whose chat folder has gone since it was accepted
// (it never runs elsewhere).
ResumeOutcome runResume(const Agent& agent, const ResumeRequest& request,
                        const std::string& workingFolder);

// One resume in its turn (ResumeQueue): runs the agent without any lock, then appends the reply
// to the chat log.
void resumeWorker(ResumeJob job);

}  // namespace corvane
