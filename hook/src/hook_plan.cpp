#include "hook_plan.h"

#include "agents/claude_lines.h"
#include "agents/claude_sessions.h"
#include "agents/convo_item.h"
#include "agents/tool_args.h"
#include "registry/attachments.h"
#include "util/text.h"

namespace corvane::hook {

namespace {

std::string stringOf(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Trimming comes first so that white space at the ends does not use up the limit; a shortened text
// ends in an ellipsis on top of its `chars` characters.
std::string cut(std::string_view text, std::size_t chars) {
  return truncateWithEllipsis(trimWhitespace(text), chars);
}

Json progressBody(const std::string& session, std::string_view status, std::string_view step,
                  std::string_view note) {
  Json body = Json::object();
  body["from"] = session;
  body["status"] = status;
  body["step"] = step;
  body["note"] = cut(note, noteChars);
  return body;
}

// "Bash: npm test", or the tool's name alone when its input has nothing to show.
std::string toolNote(const Json& payload) {
  std::string tool = stringOf(payload, "tool_name");
  const Json* input = member(payload, "tool_input");
  std::string summary = input ? summarizeToolCall(*input) : std::string();
  return summary.empty() ? tool : tool + ": " + summary;
}

// The text a person wrote in a transcript's "user" line: a string content or its first text
// block. Lines the CLI adds itself (meta lines, side chains, tool results, command wrappers in
// angle brackets) have none.
std::string personText(const Json& line) {
  if (isTrue(member(line, "isMeta")) || isTrue(member(line, "isSidechain"))) return {};
  const Json* message = member(line, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  std::string text;
  if (content && content->is_string()) {
    text = content->get<std::string>();
  } else if (content && content->is_array()) {
    for (const Json& block : *content) {
      if (stringOf(block, "type") == "text") {
        text = stringOf(block, "text");
        break;
      }
    }
  }
  std::string_view kept = trimWhitespace(text);
  return kept.empty() || kept.front() == '<' ? std::string() : std::string(kept);
}

// What a Stop's "background_tasks" still runs (shells started in the background, subagents), as
// a note: "bg check in the background", "bg check and 2 more in the background"; empty when none
// runs.
std::string backgroundNote(const Json& payload) {
  const Json* tasks = member(payload, "background_tasks");
  if (!tasks || !tasks->is_array()) return {};
  std::string first;
  std::size_t running = 0;
  for (const Json& task : *tasks) {
    if (stringOf(task, "status") != "running") continue;
    if (running++ > 0) continue;
    for (std::string_view key : {"description", "command", "id"}) {
      first = labelFromPrompt(stringOf(task, key));
      if (!first.empty()) break;
    }
  }
  if (running == 0) return {};
  if (first.empty()) first = running == 1 ? "a task" : "tasks";
  if (running > 1) first += " and " + std::to_string(running - 1) + " more";
  return first + " in the background";
}

}  // namespace

std::string labelFromPrompt(std::string_view prompt) {
  while (!prompt.empty()) {
    // Without a newline, `end` is npos and substr takes all that is left. For "\n  \nFix it\nnow"
    // the first two rounds meet blank lines and the third returns "Fix it".
    std::size_t end = prompt.find('\n');
    std::string_view line = trimWhitespace(prompt.substr(0, end));
    if (!line.empty()) return truncateWithEllipsis(line, labelChars);
    if (end == std::string_view::npos) break;
    prompt.remove_prefix(end + 1);
  }
  return {};
}

TranscriptHead readHeadLines(std::string_view bytes, std::string_view promptMark,
                             std::string_view modelMark,
                             const std::function<void(const Json&, TranscriptHead&)>& take) {
  TranscriptHead head;
  while (head.firstPrompt.empty() || head.model.empty()) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    bool prompt = head.firstPrompt.empty() && line.find(promptMark) != line.npos;
    bool model = head.model.empty() && line.find(modelMark) != line.npos;
    if (!prompt && !model) continue;
    std::optional<Json> parsed = parseJson(line);
    if (parsed && parsed->is_object()) take(*parsed, head);
  }
  return head;
}

TranscriptHead readTranscriptHead(std::string_view bytes) {
  return readHeadLines(bytes, "\"type\":\"user\"", "\"type\":\"assistant\"",
                       [](const Json& line, TranscriptHead& head) {
                         std::string type = stringOf(line, "type");
                         if (type == "user" && head.firstPrompt.empty()) {
                           head.firstPrompt = personText(line);
                         } else if (type == "assistant" && head.model.empty()) {
                           if (const Json* message = member(line, "message"))
                             head.model = stringOf(*message, "model");
                         }
                       });
}

NotificationMeaning notificationMeaning(std::string_view type) {
  if (type == "permission_prompt" || type == "elicitation_dialog") {
    return NotificationMeaning::needsInput;
  }
  if (type == "idle_prompt") return NotificationMeaning::idle;
  return NotificationMeaning::none;
}

HookPlan planHook(const Json& payload, const HookEnvironment& environment,
                  const TranscriptHead& head) {
  HookPlan plan;
  std::string session = stringOf(payload, "session_id");
  std::string event = stringOf(payload, "hook_event_name");
  if (session.empty()) return plan;

  bool turnEvent = event == "UserPromptSubmit" || event == "PreToolUse" || event == "PostToolUse";
  bool notification = event == "Notification";
  // A permission request or an MCP form waits for the person (permission_wait.h).
  bool asks = event == "PermissionRequest" || event == "Elicitation";
  bool known = turnEvent || notification || asks || event == "SessionStart" || event == "Stop" ||
               event == "SessionEnd";
  if (!known) return plan;
  NotificationMeaning meaning = notification
                                    ? notificationMeaning(stringOf(payload, "notification_type"))
                                    : NotificationMeaning::none;
  bool needsInput = asks || meaning == NotificationMeaning::needsInput;

  if (event != "SessionEnd") {
    // An agent that asks is still in its turn.
    bool active = turnEvent || needsInput;
    std::string prompt = head.firstPrompt.empty() ? stringOf(payload, "prompt") : head.firstPrompt;
    std::string model = stringOf(payload, "model");
    Json hello = Json::object();
    hello["id"] = session;
    hello["label"] = labelFromPrompt(prompt);
    hello["model"] = model.empty() ? head.model : model;
    hello["cwd"] = stringOf(payload, "cwd");
    hello["transcriptPath"] = stringOf(payload, "transcript_path");
    hello["client"] = environment.entrypoint;
    hello["isCli"] = isTerminalEntrypoint(environment.entrypoint);
    hello["hookControlled"] = true;
    hello["active"] = active ? 1 : 0;
    hello["claimed"] = 1;
    if (environment.claudePid != 0) hello["pid"] = environment.claudePid;
    // Only Stop can hand queued runs to the session; every other hello leaves them queued.
    plan.takesRuns = event == "Stop";
    if (!plan.takesRuns) hello["peek"] = true;
    plan.hello = std::move(hello);
  }

  if (turnEvent) {
    bool tool = event != "UserPromptSubmit";
    plan.progress = progressBody(session, "working", tool ? stringOf(payload, "tool_name") : "",
                                 tool ? toolNote(payload) : "");
  } else if (asks) {
    bool tool = event == "PermissionRequest";
    plan.progress = progressBody(session, "needs-input", event,
                                 tool ? toolNote(payload) : stringOf(payload, "message"));
  } else if (meaning != NotificationMeaning::none) {
    plan.progress =
        progressBody(session, needsInput ? "needs-input" : "idle",
                     stringOf(payload, "notification_type"), stringOf(payload, "message"));
  } else if (event == "Stop") {
    // The turn is over, but what it started in the background still works: the session is
    // shown working, while it stays idle at its prompt for messages (its waiter is kept).
    std::string background = backgroundNote(payload);
    plan.progress = background.empty()
                        ? progressBody(session, "idle", "",
                                       labelFromPrompt(stringOf(payload, "last_assistant_message")))
                        : progressBody(session, "working", "", background);
  } else if (event == "SessionEnd") {
    plan.progress = progressBody(session, "ended", stringOf(payload, "reason"), "");
  }
  return plan;
}

std::string messageOfRuns(const Json& runs) {
  std::string message;
  if (!runs.is_array()) return message;
  for (const Json& run : runs) {
    std::string part(trimWhitespace(stringOf(run, "text")));
    if (part.empty()) {
      // Files come with the run itself or inside its "flow", which the server passes on as it is.
      std::vector<std::string> files = readAttachedFiles(member(run, "files"));
      if (const Json* flow = member(run, "flow"); files.empty() && flow) {
        files = readAttachedFiles(member(*flow, "files"));
      }
      part = std::string(trimWhitespace(stringOf(run, "task"))) + attachmentBlock(files);
    }
    if (trimWhitespace(part).empty()) continue;
    // Added between kept parts alone, so a skipped run leaves no gap: "a", "" and "b" give
    // "a\n\nb".
    if (!message.empty()) message += "\n\n";
    message += part;
  }
  return message;
}

std::optional<Continuation> continueWithRuns(const HookPlan& plan, const Json& helloAnswer) {
  if (!plan.takesRuns || !plan.hello || !plan.progress) return std::nullopt;
  const Json* runs = member(helloAnswer, "runs");
  std::string message = runs ? messageOfRuns(*runs) : std::string();
  if (message.empty()) return std::nullopt;
  Continuation next;
  // Additional context, not a block decision: it continues the turn all the same, the terminal
  // shows it as what the hook says (a block reads "Stop hook reported a problem") and the model
  // is not told that it carries no word from the user.
  Json output = Json::object();
  output["hookEventName"] = "Stop";
  output["additionalContext"] = std::string(corvaneHandOverPrefix) + " " + message;
  Json decision = Json::object();
  decision["hookSpecificOutput"] = std::move(output);
  next.decision = dumpJson(decision) + "\n";
  next.hello = *plan.hello;
  next.hello["active"] = 1;
  next.hello["peek"] = true;
  next.reports =
      takenReports((*plan.progress)["from"].get_ref<const std::string&>(), *runs, message);
  return next;
}

std::vector<Json> takenReports(const std::string& session, const Json& runs,
                               std::string_view message) {
  std::vector<Json> reports;
  if (runs.is_array()) {
    for (const Json& run : runs) {
      const Json* flow = member(run, "flow");
      std::string delivery = flow ? stringOf(*flow, "delivery") : std::string();
      if (!delivery.empty()) reports.push_back(progressBody(session, "delivered", delivery, ""));
    }
  }
  reports.push_back(progressBody(session, "working", "", labelFromPrompt(message)));
  return reports;
}

}  // namespace corvane::hook
