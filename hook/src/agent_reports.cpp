/*
 * Turns the meaning of an agent's event into the JSON that is sent for it. planAgentHook builds a
 * hello and a progress report; once the hello has been answered, handOverRuns takes the same plan
 * and that answer and builds the follow-up. The plan's takesRuns flag links the two steps: it
 * shapes the hello and later decides whether the answer's runs are looked at.
 */
#include "agent_reports.h"

#include "agents/convo_item.h"
#include "agents/tool_args.h"
#include "util/text.h"

namespace corvane::hook {

namespace {

Json agentHello(std::string_view client, const std::string& session, const Json& payload,
                const AgentContext& context, std::string_view prompt, std::string_view model,
                bool active, bool takesRuns) {
  Json hello = Json::object();
  hello["id"] = session;
  hello["label"] = labelFromPrompt(prompt);
  hello["model"] = model;
  hello["cwd"] = textMember(payload, "cwd");
  hello["transcriptPath"] = textMember(payload, "transcript_path");
  hello["client"] = client;
  hello["isCli"] = true;
  hello["hookControlled"] = true;
  hello["active"] = active ? 1 : 0;
  hello["claimed"] = 1;
  // An unknown process is left out rather than sent as 0.
  if (context.pid != 0) hello["pid"] = context.pid;
  if (!takesRuns) hello["peek"] = true;
  return hello;
}

Json progressReport(const std::string& session, std::string_view status, std::string_view step,
                    std::string_view note) {
  Json body = Json::object();
  body["from"] = session;
  body["status"] = status;
  body["step"] = step;
  // Trimming goes first, so that leading blanks don't use up the length allowed for the note.
  body["note"] = truncateWithEllipsis(trimWhitespace(note), noteChars);
  return body;
}

// An empty result means that no progress is reported, which is how "started" sends a hello alone.
std::string_view statusOf(EventMeaning::Kind kind) {
  switch (kind) {
    case EventMeaning::Kind::working:
      return "working";
    case EventMeaning::Kind::asks:
      return "needs-input";
    case EventMeaning::Kind::turnEnded:
      return "idle";
    case EventMeaning::Kind::ended:
      return "ended";
    case EventMeaning::Kind::none:
    case EventMeaning::Kind::started:
      break;
  }
  return "";
}

}  // namespace

HookPlan planAgentHook(std::string_view client, const Json& payload, const AgentContext& context,
                       const EventMeaning& meaning) {
  using Kind = EventMeaning::Kind;
  HookPlan plan;
  std::string session = textMember(payload, "session_id");
  if (session.empty() || meaning.kind == Kind::none) return plan;
  // An ended session gets only its progress report; a hello would announce it again.
  if (meaning.kind != Kind::ended) {
    bool active = meaning.kind == Kind::working || meaning.kind == Kind::asks;
    plan.takesRuns = meaning.kind == Kind::turnEnded;
    // The two fallbacks run in opposite directions. The transcript's first prompt wins over the
    // event's, so the label stays the same through later prompts, while the event's model wins
    // over the transcript's, which may be older.
    const std::string& prompt =
        context.head.firstPrompt.empty() ? meaning.prompt : context.head.firstPrompt;
    const std::string& model = meaning.model.empty() ? context.head.model : meaning.model;
    plan.hello =
        agentHello(client, session, payload, context, prompt, model, active, plan.takesRuns);
  }
  if (std::string_view status = statusOf(meaning.kind); !status.empty()) {
    plan.progress = progressReport(session, status, meaning.step, meaning.note);
  }
  return plan;
}

std::string textMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  // A missing member and one of another type, such as a number, both read as empty, so callers
  // need only one test.
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string toolCallNote(std::string_view tool, const Json* input, std::string_view target) {
  // Blankness is judged on a trimmed view, but a target that has text goes into the note
  // untrimmed. A null input leaves the summary empty and the tool's name stands alone.
  std::string summary = input && !target.empty() ? textMember(*input, target) : std::string();
  if (trimWhitespace(summary).empty()) summary = input ? summarizeToolCall(*input) : std::string();
  return summary.empty() ? std::string(tool) : std::string(tool) + ": " + summary;
}

std::optional<Continuation> handOverRuns(const HookPlan& plan, const Json& helloAnswer,
                                         Json decision) {
  if (!plan.takesRuns || !plan.hello) return std::nullopt;
  const Json* runs = member(helloAnswer, "runs");
  std::string message = runs ? messageOfRuns(*runs) : std::string();
  // A non-empty message also proves that runs is not null, which the dereference below relies on.
  if (message.empty()) return std::nullopt;
  decision["reason"] = message;
  Continuation next;
  next.decision = dumpJson(decision) + "\n";
  // Starts from the hello already sent, which had active 0 and no "peek" because it took the runs.
  // The copy flips both: the session is working again, and this hello must not take runs a second
  // time.
  next.hello = *plan.hello;
  next.hello["active"] = 1;
  next.hello["peek"] = true;
  next.reports = takenReports((*plan.hello)["id"].get_ref<const std::string&>(), *runs, message);
  return next;
}

}  // namespace corvane::hook
