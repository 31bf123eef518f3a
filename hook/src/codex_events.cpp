/*
 * Reads Codex CLI's event payloads and rollout lines into the agent-neutral structures that the
 * shared planner works on. An event becomes a meaning, planAgentHook turns that into a plan, and
 * after the hello is answered the plan comes back to have queued runs handed over. The rollout's
 * head is read separately and reaches the planner through the context.
 */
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
    // Parts are joined without a separator, and parts of other types are skipped.
    if (textMember(part, "type") == "input_text") text += textMember(part, "text");
  }
  return text;
}

}  // namespace

// An event name that matches no branch keeps Kind::none, for which planAgentHook returns early
// without a hello or progress. Prompt and model are read for every event, as the planner decides
// whether they are needed.
EventMeaning codexEventMeaning(const Json& payload) {
  using Kind = EventMeaning::Kind;
  std::string event = textMember(payload, "hook_event_name");
  std::string tool = textMember(payload, "tool_name");
  EventMeaning meaning;
  meaning.prompt = textMember(payload, "prompt");
  meaning.model = textMember(payload, "model");
  if (event == "SessionStart") {
    meaning.kind = Kind::started;
  } else if (event == "UserPromptSubmit") {
    meaning.kind = Kind::working;
  } else if (event == "PreToolUse" || event == "PostToolUse") {
    meaning.kind = Kind::working;
    meaning.step = tool;
    meaning.note = toolCallNote(tool, member(payload, "tool_input"), "command");
  } else if (event == "PermissionRequest") {
    meaning.kind = Kind::asks;
    // The step is the event's name here, not the tool's; the tool still shows at the start of the
    // note.
    meaning.step = event;
    meaning.note = toolCallNote(tool, member(payload, "tool_input"), "command");
  } else if (event == "Stop") {
    meaning.kind = Kind::turnEnded;
    meaning.note = labelFromPrompt(textMember(payload, "last_assistant_message"));
  } else if (event == "SessionEnd") {
    meaning.kind = Kind::ended;
    meaning.step = textMember(payload, "reason");
  }
  return meaning;
}

HookPlan planCodexHook(const Json& payload, const AgentContext& context) {
  return planAgentHook(codexClient, payload, context, codexEventMeaning(payload));
}

std::optional<Continuation> continueCodexWithRuns(const HookPlan& plan, const Json& helloAnswer) {
  Json decision = Json::object();
  // Only the verdict is set here; handOverRuns adds the "reason" once it has a message.
  decision["decision"] = "block";
  return handOverRuns(plan, helloAnswer, std::move(decision));
}

TranscriptHead readRolloutHead(std::string_view bytes) {
  return readHeadLines(
      bytes, "\"role\":\"user\"", "\"type\":\"turn_context\"",
      [](const Json& line, TranscriptHead& head) {
        const Json* payload = member(line, "payload");
        if (!payload || !payload->is_object()) return;
        std::string type = textMember(line, "type");
        // Both values are filled only while empty, so the first one found stays. A user message
        // for which codexUserText gives no text leaves the prompt open for a later message.
        if (type == "turn_context" && head.model.empty()) {
          head.model = textMember(*payload, "model");
        } else if (type == "response_item" && textMember(*payload, "type") == "message" &&
                   textMember(*payload, "role") == "user" && head.firstPrompt.empty()) {
          head.firstPrompt = codexUserText(userMessageText(*payload));
        }
      });
}

}  // namespace corvane::hook
