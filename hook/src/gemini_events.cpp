/*
 * Reads Gemini CLI's event payloads and chat file into the agent-neutral structures of the shared
 * planner. Events become meanings for planAgentHook, and a finished turn's plan later returns with
 * the hello's answer so that queued runs can be handed over. No event sets a model here, so the
 * hello's model comes from the chat file's head through the context.
 */
#include "gemini_events.h"

#include "agents/gemini_chat.h"
#include "util/text.h"

namespace corvane::hook {

namespace {

// The last line of `text` that is not blank.
std::string_view lastLine(std::string_view text) {
  // Trimming first keeps trailing newlines from yielding an empty last line: "Done.\nTests
  // pass.\n\n" gives "Tests pass.". The second trim removes indentation or a carriage return. The
  // result points into the argument, so it must be copied before that text goes away.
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
  // The order is the preference: the first key with text wins, so a command is shown rather than
  // the tool's name. The title "Run" and the command "ls" give "Run: ls".
  for (const char* key :
       {"command", "filePath", "fileName", "toolDisplayName", "toolName", "prompt"}) {
    what = textMember(*details, key);
    if (!what.empty()) break;
  }
  if (title.empty()) title = textMember(payload, "message");
  return what.empty() ? title : title + ": " + what;
}

}  // namespace

EventMeaning geminiEventMeaning(const Json& payload) {
  using Kind = EventMeaning::Kind;
  std::string event = textMember(payload, "hook_event_name");
  std::string tool = textMember(payload, "tool_name");
  EventMeaning meaning;
  meaning.prompt = textMember(payload, "prompt");
  if (event == "SessionStart") {
    meaning.kind = Kind::started;
  } else if (event == "BeforeAgent") {
    meaning.kind = Kind::working;
  } else if (event == "BeforeTool" || event == "AfterTool") {
    meaning.kind = Kind::working;
    meaning.step = tool;
    // Which input member matters depends on the tool, so the target is looked up by its name.
    meaning.note = toolCallNote(tool, member(payload, "tool_input"), geminiToolTarget(tool));
  } else if (event == "Notification" &&
             textMember(payload, "notification_type") == "ToolPermission") {
    meaning.kind = Kind::asks;
    meaning.step = "ToolPermission";
    meaning.note = permissionNote(payload);
  } else if (event == "AfterAgent") {
    meaning.kind = Kind::turnEnded;
    meaning.note = lastLine(textMember(payload, "prompt_response"));
  } else if (event == "SessionEnd") {
    meaning.kind = Kind::ended;
    meaning.step = textMember(payload, "reason");
  }
  return meaning;
}

HookPlan planGeminiHook(const Json& payload, const AgentContext& context) {
  return planAgentHook(geminiClient, payload, context, geminiEventMeaning(payload));
}

std::optional<Continuation> continueGeminiWithRuns(const HookPlan& plan, const Json& helloAnswer) {
  Json decision = Json::object();
  // Gemini's verdict is "deny" where Codex's is "block"; the rest of the hand-over is shared.
  decision["decision"] = "deny";
  return handOverRuns(plan, helloAnswer, std::move(decision));
}

TranscriptHead readGeminiChatHead(std::string_view bytes) {
  TranscriptHead head;
  // Only complete lines: the reader of the chat file finds the first prompt the page shows.
  std::size_t complete = bytes.rfind('\n');
  if (complete == std::string_view::npos) return head;
  // Keeps the last newline and drops a line cut off after it: "A\nB\nhal" becomes "A\nB\n". The
  // loop below counts on each line ending in a newline.
  bytes = bytes.substr(0, complete + 1);
  for (const ConvoItem& item : geminiChatItems(bytes)) {
    if (item.kind == ConvoItem::Kind::user) {
      head.firstPrompt = item.text;
      break;
    }
  }
  // This pass eats bytes from the front, so it must follow the search for the prompt, which needs
  // them whole. It ends at the first model found or when no newline is left.
  while (head.model.empty()) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    // A cheap text search spares parsing lines that can't match. A matching line that is broken or
    // names no model leaves head.model empty, and the search goes on.
    if (line.find("\"type\":\"gemini\"") == line.npos) continue;
    std::optional<Json> parsed = parseJson(line);
    if (parsed && parsed->is_object()) head.model = textMember(*parsed, "model");
  }
  return head;
}

}  // namespace corvane::hook
