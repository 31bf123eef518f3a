#include "agents/gemini_chat.h"

#include <map>
#include <optional>
#include <string>

#include "agents/claude_lines.h"
#include "agents/tool_args.h"
#include "util/json.h"
#include "util/text.h"

namespace corvane {

namespace {

// User texts the CLI writes itself (or that are commands), which it leaves out of a resumed
// history too.
constexpr std::string_view internalPrefixes[] = {"<session_context>", "<hook_context>", "/", "?"};

// The chat's messages in order, each as last written, with the date each id was first seen.
class MessageList {
 public:
  void put(const Json& message) {
    std::string id(stringText(member(message, "id")));
    dates_.try_emplace(id, stringText(member(message, "timestamp")));
    auto [at, added] = positions_.try_emplace(id, messages_.size());
    if (added) {
      messages_.push_back(message);
    } else {
      messages_[at->second] = message;
    }
  }
  void replaceAll(const Json& messages) {
    clear();
    for (const Json& message : messages) {
      if (const Json* id = member(message, "id"); id && id->is_string()) put(message);
    }
  }
  void rewindTo(const std::string& id) {
    auto found = positions_.find(id);
    if (found == positions_.end()) return clear();
    std::size_t keep = found->second;
    for (std::size_t i = keep; i < messages_.size(); ++i) {
      positions_.erase(std::string(stringText(member(messages_[i], "id"))));
    }
    messages_.resize(keep);
  }
  const std::vector<Json>& messages() const { return messages_; }
  std::uint64_t dateOf(const Json& message) const {
    auto found = dates_.find(std::string(stringText(member(message, "id"))));
    std::string_view date = found == dates_.end() ? stringText(member(message, "timestamp"))
                                                  : std::string_view(found->second);
    return isoTimeMillis(date).value_or(0);
  }

 private:
  void clear() {
    messages_.clear();
    positions_.clear();
  }
  std::vector<Json> messages_;
  std::map<std::string, std::size_t> positions_;
  std::map<std::string, std::string> dates_;
};

void readLine(const Json& line, MessageList& list) {
  if (!line.is_object()) return;
  if (const Json* rewind = member(line, "$rewindTo"); rewind && rewind->is_string()) {
    list.rewindTo(rewind->get_ref<const std::string&>());
  } else if (const Json* id = member(line, "id"); id && id->is_string()) {
    list.put(line);
  } else if (const Json* set = member(line, "$set"); set && set->is_object()) {
    if (const Json* messages = member(*set, "messages"); messages && messages->is_array()) {
      list.replaceAll(*messages);
    }
  } else if (const Json* messages = member(line, "messages"); messages && messages->is_array()) {
    list.replaceAll(*messages);
  }
}

// A content's text: the string itself, or its "text" parts joined.
std::string contentText(const Json* content) {
  if (!content) return "";
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (content->is_array()) {
    for (const Json& part : *content) text += stringText(member(part, "text"));
  }
  return text;
}

ToolSummary toolOf(std::string_view name, const Json* args) {
  static const Json none = Json::object();
  const Json& given = args && args->is_object() ? *args : none;
  auto stringArg = [&](std::string_view key) -> std::optional<std::string> {
    if (key.empty()) return std::nullopt;
    const Json* value = member(given, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  return claudeToolSummary(std::string(name), stringArg(geminiToolTarget(name)),
                           stringArg("description"), summarizeToolCall(given));
}

void addModelItems(const Json& message, std::uint64_t at, std::vector<ConvoItem>& items) {
  const Json* content = member(message, "content");
  StepItems text;
  addToolsAndText({}, contentText(content), text);
  appendStepItems(text, at, items);
  auto addCall = [&](std::string_view name, const Json* args, std::uint64_t when) {
    if (name.empty()) return;
    StepItems call;
    addToolsAndText({toolOf(name, args)}, std::nullopt, call);
    appendStepItems(call, when, items);
  };
  if (const Json* calls = member(message, "toolCalls"); calls && calls->is_array()) {
    for (const Json& call : *calls) {
      std::uint64_t when = isoTimeMillis(stringText(member(call, "timestamp"))).value_or(at);
      addCall(stringText(member(call, "name")), member(call, "args"), when);
    }
  } else if (content && content->is_array()) {
    for (const Json& part : *content) {
      if (const Json* call = member(part, "functionCall")) {
        addCall(stringText(member(*call, "name")), member(*call, "args"), at);
      }
    }
  }
}

void addUserItem(const Json& message, std::uint64_t at, std::vector<ConvoItem>& items) {
  std::string text(trimWhitespace(contentText(member(message, "content"))));
  if (text.empty()) return;
  for (std::string_view prefix : internalPrefixes) {
    if (text.starts_with(prefix)) return;
  }
  StepItems pieces;
  addUserPiece(std::move(text), 0, pieces);
  appendStepItems(pieces, at, items);
}

}  // namespace

std::string_view geminiToolTarget(std::string_view tool) {
  return tool == "run_shell_command" ? "command" : std::string_view();
}

std::vector<ConvoItem> geminiChatItems(std::string_view text) {
  MessageList list;
  if (std::optional<Json> whole = parseJson(text); whole && member(*whole, "messages")) {
    readLine(*whole, list);  // an older chat: one object
  } else {
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      if (std::optional<Json> line = parseJson(text.substr(0, end))) readLine(*line, list);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
  }
  std::vector<ConvoItem> items;
  for (const Json& message : list.messages()) {
    std::string_view type = stringText(member(message, "type"));
    std::uint64_t at = list.dateOf(message);
    if (type == "user") {
      addUserItem(message, at, items);
    } else if (type == "gemini") {
      addModelItems(message, at, items);
    }
  }
  return items;
}

}  // namespace corvane
