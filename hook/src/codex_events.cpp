#include "codex_events.h"

#include "agents/codex_lines.h"

namespace corvane::hook {

namespace {

// The "input_text" parts of a rollout's user message, joined.
std::string userMessageText(const Json& payload) {
  std::string text;
  const Json* content = member(payload, "content");
  if (!content || !content->is_array()) return text;
  for (const Json& part : *content) {
    if (textMember(part, "type") == "input_text") text += textMember(part, "text");
  }
  return text;
}

}  // namespace

HookPlan planCodexHook(const Json& payload, const AgentContext& context) {
  HookPlan plan;
  std::string session = textMember(payload, "session_id");
  std::string event = textMember(payload, "hook_event_name");
  if (session.empty()) return plan;
  bool tool = event == "PreToolUse" || event == "PostToolUse";
  bool working = tool || event == "UserPromptSubmit";
  bool asks = event == "PermissionRequest";
  bool stop = event == "Stop";
  if (!working && !asks && !stop && event != "SessionStart" && event != "SessionEnd") return plan;

  if (event == "SessionEnd") {
    plan.progress = progressReport(session, "ended", textMember(payload, "reason"), "");
    return plan;
  }
  std::string prompt = context.head.firstPrompt.empty() ? textMember(payload, "prompt")
                                                        : context.head.firstPrompt;
  std::string model = textMember(payload, "model");
  plan.takesRuns = stop;
  plan.hello = agentHello(codexClient, session, payload, context, prompt,
                          model.empty() ? context.head.model : model, working || asks, stop);
  std::string toolName = textMember(payload, "tool_name");
  if (working) {
    plan.progress = progressReport(session, "working", tool ? toolName : "",
                                   tool ? toolCallNote(toolName, member(payload, "tool_input"), "command") : "");
  } else if (asks) {
    plan.progress = progressReport(session, "needs-input", event,
                                   toolCallNote(toolName, member(payload, "tool_input"), "command"));
  } else if (stop) {
    plan.progress = progressReport(session, "idle", "",
                                   labelFromPrompt(textMember(payload, "last_assistant_message")));
  }
  return plan;
}

std::optional<Continuation> continueCodexWithRuns(const HookPlan& plan, const Json& helloAnswer) {
  Json decision = Json::object();
  decision["decision"] = "block";
  return handOverRuns(plan, helloAnswer, std::move(decision));
}

TranscriptHead readRolloutHead(std::string_view bytes) {
  TranscriptHead head;
  // Only complete lines count; the cheap searches spare parsing the large lines of other kinds.
  while (head.firstPrompt.empty() || head.model.empty()) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    bool user = head.firstPrompt.empty() && line.find("\"role\":\"user\"") != line.npos;
    bool turn = head.model.empty() && line.find("\"type\":\"turn_context\"") != line.npos;
    if (!user && !turn) continue;
    std::optional<Json> parsed = parseJson(line);
    const Json* payload = parsed ? member(*parsed, "payload") : nullptr;
    if (!payload || !payload->is_object()) continue;
    std::string type = textMember(*parsed, "type");
    if (type == "turn_context" && head.model.empty()) {
      head.model = textMember(*payload, "model");
    } else if (type == "response_item" && textMember(*payload, "type") == "message" &&
               textMember(*payload, "role") == "user" && head.firstPrompt.empty()) {
      head.firstPrompt = codexUserText(userMessageText(*payload));
    }
  }
  return head;
}

}  // namespace corvane::hook
