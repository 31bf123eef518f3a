// corvane_hook: the command Claude Code runs at each hook event (Codex CLI and Gemini CLI run it
// with "--agent codex" / "--agent gemini", hook_agent.h). It reads the event's JSON on standard
// input, tells the Corvane server about the session (hello, progress) and, at the end of a turn
// (Stop; Gemini's AfterAgent), hands the session the messages queued for it. It prints nothing but
// a decision, exits 0 in every case and ends within a second, so a missing or stalled server never
// slows the agent. A permission request or an MCP form is the one wait: the run then holds the
// server's answer (for the CLI's page window, or until the CLI ends it) and prints it; without a
// server, or when the ask closes unanswered, it prints nothing and the terminal's dialog goes on as
// without it. With --wait it is the idle waiter instead (idle_waiter.h), which runs in the
// background.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "codex_events.h"
#include "gemini_events.h"
#include "hook_agent.h"
#include "hook_plan.h"
#include "idle_waiter.h"
#include "live_server.h"
#include "permission_wait.h"
#include "platform/platform.h"
#include "server_calls.h"
#include "util/json.h"
#include "util/threads.h"

namespace {

using namespace corvane;
using namespace corvane::hook;
using Clock = std::chrono::steady_clock;

// The HTTP calls end by this point; the whole run by the watchdog's.
constexpr std::chrono::milliseconds requestBudget{800};
constexpr std::chrono::milliseconds runBudget{950};
constexpr std::size_t transcriptHeadBytes = 256 * 1024;
// The largest real payloads carry whole files (a Write's content, an edit's original file in
// PostToolUse): a payload past this is not read further and gets no report.
constexpr std::size_t payloadLimit = 64 * 1024 * 1024;
constexpr std::uintmax_t maxLogBytes = 256 * 1024;

std::atomic<bool> printing{false};
// When the watchdog ends the run; an ask moves it later.
std::atomic<Clock::rep> runEnd{0};

// Ends the process once the run's budget has passed, whatever it is waiting for (standard input
// that never closes, a server that accepts but never answers). A decision being printed is given
// a moment to finish.
void startWatchdog() {
  runEnd = (Clock::now() + runBudget).time_since_epoch().count();
  // Without a thread for it (a thread limit) the run goes on unguarded: every wait it makes is
  // bounded on its own too.
  startDetachedThread([] {
    for (auto end = runEnd.load(); Clock::now().time_since_epoch().count() < end;
         end = runEnd.load()) {
      std::this_thread::sleep_until(Clock::time_point(Clock::duration(end)));
    }
    if (printing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::exitProcess(0);
  });
}

// Holds the ask open on the server and prints its decision. Claude Code ending the run (the
// person answered in the terminal) ends it at once, with nothing printed.
std::string waitForAnswer(const LiveServer& server, const Json& payload, const Json& ask,
                          DecisionForm form) {
  auto deadline = Clock::now() + form.pageWindow;
  runEnd = (deadline + std::chrono::milliseconds(500)).time_since_epoch().count();
  platform::onTerminationRequest([] { platform::exitProcess(0); });
  std::optional<HttpReply> reply = postJson(server, "/api/ask", dumpJson(ask), deadline);
  if (!reply) return " ask: no answer";
  std::optional<Json> answer = reply->status == 200 ? parseJson(reply->body) : std::nullopt;
  if (!answer) return " ask: refused (" + std::to_string(reply->status) + ")";
  std::string decision = decisionOutput(payload, *answer, form);
  if (decision.empty()) return " ask: closed unanswered";
  printing = true;
  platform::writeStandardOutput(decision);
  printing = false;
  return " ask: " + (*answer)["decision"].get<std::string>();
}

std::string transcriptHead(const Json& payload) {
  const Json* path = member(payload, "transcript_path");
  if (!path || !path->is_string()) return {};
  std::ifstream file(platform::pathFromUtf8(path->get_ref<const std::string&>()), std::ios::binary);
  if (!file) return {};
  std::string head(transcriptHeadBytes, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));
  return head;
}

HookEnvironment readEnvironment() {
  HookEnvironment environment;
  environment.entrypoint = platform::environmentVariable("CLAUDE_CODE_ENTRYPOINT").value_or("");
  std::string pid = platform::environmentVariable("CLAUDE_PID").value_or("");
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  if (error == std::errc() && end == pid.data() + pid.size()) environment.claudePid = value;
  return environment;
}

// One line per run in the file CORVANE_HOOK_LOG names ("Stop: continued with queued messages
// delivered working"), started afresh when it has grown large.
void logLine(const std::string& line) {
  std::optional<std::string> name = platform::environmentVariable("CORVANE_HOOK_LOG");
  if (!name || name->empty()) return;
  std::filesystem::path path = platform::pathFromUtf8(*name);
  std::error_code error;
  bool large = std::filesystem::file_size(path, error) > maxLogBytes && !error;
  std::ofstream log(path, std::ios::binary | (large ? std::ios::trunc : std::ios::app));
  log << line << '\n';
}

std::optional<LiveServer> findServer() {
  std::optional<std::filesystem::path> path =
      liveFilePath(platform::environmentVariable("CORVANE_LIVE_FILE"), platform::executablePath());
  return path ? readLiveFile(*path) : std::nullopt;
}

// What the agent's event sends, and what its end of a turn prints for queued runs.
struct AgentPlan {
  HookPlan plan;
  std::optional<Continuation> (*continuation)(const HookPlan&, const Json&) = nullptr;
};

AgentPlan planFor(HookAgent agent, const Json& payload, const HookEnvironment& environment) {
  std::string head = transcriptHead(payload);
  switch (agent) {
    case HookAgent::codex:
      return {planCodexHook(payload, {agentOfChain(ancestorChain()), readRolloutHead(head)}),
              continueCodexWithRuns};
    case HookAgent::gemini:
      return {planGeminiHook(payload, {agentOfChain(ancestorChain()), readGeminiChatHead(head)}),
              continueGeminiWithRuns};
    case HookAgent::claudeCode:
      break;
  }
  return {planHook(payload, environment, readTranscriptHead(head)), continueWithRuns};
}

std::string run(HookAgent agent) {
  std::optional<std::string> input = platform::readStandardInput(payloadLimit);
  if (!input) return "no payload (unreadable or too large)";
  std::optional<Json> payload = parseJson(*input);
  if (!payload || !payload->is_object()) return "no payload";
  const Json* event = member(*payload, "hook_event_name");
  std::string outcome = event && event->is_string() ? event->get<std::string>() : "?";

  // The Claude Code variables mean nothing to another agent (one started from a Claude Code
  // session inherits them).
  HookEnvironment environment =
      agent == HookAgent::claudeCode ? readEnvironment() : HookEnvironment{};
  auto [plan, continuation] = planFor(agent, *payload, environment);
  if (!plan.hello && !plan.progress) return outcome + ": nothing to report";
  std::optional<LiveServer> server = findServer();
  if (!server) return outcome + ": no server";

  auto deadline = Clock::now() + requestBudget;
  // A listener that cannot prove it holds the token (another program on a stale port) is told
  // nothing and obeyed in nothing.
  if (!serverProvesToken(*server, deadline)) return outcome + ": no proof from the listener";
  auto post = [&](std::string_view path, const Json& body) {
    return postJson(*server, path, dumpJson(body), deadline);
  };
  std::vector<Json> reports;
  if (plan.progress) reports.push_back(*plan.progress);
  if (plan.hello) {
    std::optional<HttpReply> reply = post("/api/hello", *plan.hello);
    if (!reply) return outcome + ": no answer";
    std::optional<Json> answer = reply->status == 200 ? parseJson(reply->body) : std::nullopt;
    if (std::optional<Continuation> next = answer ? continuation(plan, *answer) : std::nullopt) {
      printing = true;
      platform::writeStandardOutput(next->decision);
      printing = false;
      outcome += ": continued with queued messages";
      post("/api/hello", next->hello);
      reports = std::move(next->reports);
    }
  }
  for (const Json& report : reports) {
    bool sent = post("/api/progress", report).has_value();
    outcome += (sent ? " " : " (not sent) ") + report["status"].get<std::string>();
  }
  // Gemini CLI takes no answer from a hook: its requests are only reported.
  std::optional<Json> ask = agent == HookAgent::gemini ? std::nullopt : askOfPayload(*payload);
  if (ask) {
    if (asksWaitForThePage(environment, platform::environmentVariable(askFromPageVariable))) {
      DecisionForm form = decisionFormFor(
          agent == HookAgent::codex, stringText(member(*payload, "hook_event_name")), environment);
      outcome += waitForAnswer(*server, *payload, *ask, form);
    } else {
      outcome += ": a headless run's request, left to the run";
    }
  }
  return outcome;
}

// The idle waiter's held request is bounded by the server (hours); this bound only covers a
// server that stops answering without closing.
constexpr std::chrono::hours waiterBudget{5};
// The waiter runs in the background, outside the hooks' one-second rule: its proof and its
// "delivered" reports get longer than a hook's requests, so that a slow moment never leaves a
// message handed over but still shown as queued.
constexpr std::chrono::seconds waiterRequestBudget{10};

// The idle waiter: 2 with the message on standard error when the session is to take runs, else
// 0 with nothing shown.
int runWaiter() {
  std::optional<std::string> input = platform::readStandardInput(payloadLimit);
  std::optional<Json> payload = input ? parseJson(*input) : std::nullopt;
  if (!payload || !payload->is_object()) return 0;
  if (!waitsForEntrypoint(readEnvironment().entrypoint)) return 0;
  std::optional<Json> request = waitRequest(*payload);
  std::optional<LiveServer> server = request ? findServer() : std::nullopt;
  if (!server || !serverProvesToken(*server, Clock::now() + waiterRequestBudget)) return 0;
  std::optional<HttpReply> reply =
      postJson(*server, "/api/wait", dumpJson(*request), Clock::now() + waiterBudget);
  std::optional<Json> answer =
      reply && reply->status == 200 ? parseJson(reply->body) : std::nullopt;
  const std::string& session = (*request)["id"].get_ref<const std::string&>();
  std::optional<Wake> wake = answer ? wakeFromAnswer(session, *answer) : std::nullopt;
  if (!wake) {
    logLine("Stop waiter: ended " + (answer ? dumpJson((*answer)["ended"]) : "(no answer)"));
    return 0;
  }
  auto deadline = Clock::now() + waiterRequestBudget;
  std::string outcome = "Stop waiter: woke the session";
  for (const Json& report : wake->reports) {
    bool sent = postJson(*server, "/api/progress", dumpJson(report), deadline).has_value();
    outcome += (sent ? " " : " (not sent) ") + report["status"].get<std::string>();
  }
  std::fwrite(wake->message.data(), 1, wake->message.size(), stderr);
  std::fflush(stderr);
  logLine(outcome);
  return wakeStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--wait") {
    try {
      corvane::platform::initialize();
      return runWaiter();
    } catch (...) {
      return 0;
    }
  }
  try {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    std::optional<corvane::hook::HookAgent> agent = corvane::hook::hookAgentOf(arguments);
    if (!agent) return 0;
    corvane::platform::initialize();
    startWatchdog();
    logLine(run(*agent));
  } catch (...) {
    // A hook must never fail the agent: whatever went wrong, the answer is silence.
  }
  return 0;
}
