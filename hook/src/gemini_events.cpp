#include "gemini_events.h"

#include "agents/gemini_chat.h"
#include "util/text.h"

namespace corvane::hook {

namespace {

// The last line of `text` that is not blank.
std::string_view lastLine(std::string_view text) {
  text = trimWhitespace(text);
  std::size_t start = text.rfind('\n');
  return trimWhitespace(start == std::string_view::npos ? text : text.substr(start + 1));
}

// A tool waiting for permission, from a ToolPermission notification's "details": its title and
// what it acts on (the command, the file, the MCP tool), else the notification's message.
std::string permissionNote(const Json& payload) {
  const Json* details = member(payload, "details");
  if (!details || !details->is_object()) return textMember(payload, "message");
  std::string title = textMember(*details, "title");
  std::string what;
  for (const char* key : {"command", "filePath", "fileName", "toolDisplayName", "toolName",
                          "prompt"}) {
    what = textMember(*details, key);
    if (!what.empty()) break;
  }
  if (title.empty()) title = textMember(payload, "message");
  return what.empty() ? title : title + ": " + what;
}

}  // namespace

HookPlan planGeminiHook(const Json& payload, const AgentContext& context) {
  HookPlan plan;
  std::string session = textMember(payload, "session_id");
  std::string event = textMember(payload, "hook_event_name");
  if (session.empty()) return plan;
  bool tool = event == "BeforeTool" || event == "AfterTool";
  bool working = tool || event == "BeforeAgent";
  bool asks =
      event == "Notification" && textMember(payload, "notification_type") == "ToolPermission";
  bool ends = event == "AfterAgent";
  if (!working && !asks && !ends && event != "SessionStart" && event != "SessionEnd") return plan;

  if (event == "SessionEnd") {
    plan.progress = progressReport(session, "ended", textMember(payload, "reason"), "");
    return plan;
  }
  std::string prompt = context.head.firstPrompt.empty() ? textMember(payload, "prompt")
                                                        : context.head.firstPrompt;
  plan.takesRuns = ends;
  plan.hello = agentHello(geminiClient, session, payload, context, prompt, context.head.model,
                          working || asks, ends);
  std::string toolName = textMember(payload, "tool_name");
  if (working) {
    plan.progress = progressReport(session, "working", tool ? toolName : "",
                                   tool ? toolCallNote(toolName, member(payload, "tool_input"), geminiToolTarget(toolName)) : "");
  } else if (asks) {
    plan.progress = progressReport(session, "needs-input", "ToolPermission", permissionNote(payload));
  } else if (ends) {
    plan.progress =
        progressReport(session, "idle", "", lastLine(textMember(payload, "prompt_response")));
  }
  return plan;
}

std::optional<Continuation> continueGeminiWithRuns(const HookPlan& plan, const Json& helloAnswer) {
  Json decision = Json::object();
  decision["decision"] = "deny";
  return handOverRuns(plan, helloAnswer, std::move(decision));
}

TranscriptHead readGeminiChatHead(std::string_view bytes) {
  TranscriptHead head;
  // Only complete lines: the reader of the chat file finds the first prompt the page shows.
  std::size_t complete = bytes.rfind('\n');
  if (complete == std::string_view::npos) return head;
  bytes = bytes.substr(0, complete + 1);
  for (const ConvoItem& item : geminiChatItems(bytes)) {
    if (item.kind == ConvoItem::Kind::user) {
      head.firstPrompt = item.text;
      break;
    }
  }
  while (head.model.empty()) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (line.find("\"type\":\"gemini\"") == line.npos) continue;
    std::optional<Json> parsed = parseJson(line);
    if (parsed && parsed->is_object()) head.model = textMember(*parsed, "model");
  }
  return head;
}

}  // namespace corvane::hook
