#include "agents/gemini_chat.h"

#include <algorithm>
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

// The chat's messages in order, each as last written, with the date each id was first seen, and
// their items as last built.
class MessageList {
 public:
  void put(Json message) {
    std::string id(stringText(member(message, "id")));
    dates_.try_emplace(id, stringText(member(message, "timestamp")));
    auto [at, added] = positions_.try_emplace(std::move(id), messages_.size());
    changedFrom_ = std::min(changedFrom_, at->second);
    if (added) {
      messages_.push_back(std::move(message));
    } else {
      messages_[at->second] = std::move(message);
    }
  }
  void replaceAll(Json& messages) {
    clear();
    for (Json& message : messages) {
      if (const Json* id = member(message, "id"); id && id->is_string()) put(std::move(message));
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
    changedFrom_ = std::min(changedFrom_, keep);
  }
  // The date of the message with this id when it was first seen here.
  std::optional<std::string_view> firstDate(const std::string& id) const {
    auto found = dates_.find(id);
    if (found == dates_.end()) return std::nullopt;
    return found->second;
  }
  // The dates of its messages may have changed (another file was read).
  void changedAll() { changedFrom_ = 0; }

  // The items of the messages, each message's added by `append`, built again only from the first
  // message changed since the last call. A message's tool calls may fold into the work item that
  // ends the items before it, so that item is kept as it was before each message.
  template <typename Append>
  const std::vector<ConvoItem>& items(Append append) {
    if (std::size_t from = std::min(changedFrom_, marks_.size()); from < marks_.size()) {
      Mark& mark = marks_[from];
      built_.erase(built_.begin() + static_cast<std::ptrdiff_t>(mark.count), built_.end());
      if (mark.lastWork) built_.back() = std::move(*mark.lastWork);
      marks_.erase(marks_.begin() + static_cast<std::ptrdiff_t>(from), marks_.end());
    }
    for (std::size_t i = marks_.size(); i < messages_.size(); ++i) {
      Mark mark{built_.size(), std::nullopt};
      if (!built_.empty() && built_.back().kind == ConvoItem::Kind::work) {
        mark.lastWork = built_.back();
      }
      marks_.push_back(std::move(mark));
      append(messages_[i], built_);
    }
    changedFrom_ = messages_.size();
    return built_;
  }

 private:
  // The items before a message: how many, and the last when it is a work item.
  struct Mark {
    std::size_t count;
    std::optional<ConvoItem> lastWork;
  };

  void clear() {
    messages_.clear();
    positions_.clear();
    changedFrom_ = 0;
  }
  std::vector<Json> messages_;
  std::map<std::string, std::size_t> positions_;
  std::map<std::string, std::string> dates_;
  std::size_t changedFrom_ = 0;
  std::vector<ConvoItem> built_;
  std::vector<Mark> marks_;
};

void readLine(Json line, MessageList& list) {
  if (!line.is_object()) return;
  if (const Json* rewind = member(line, "$rewindTo"); rewind && rewind->is_string()) {
    list.rewindTo(rewind->get_ref<const std::string&>());
  } else if (const Json* id = member(line, "id"); id && id->is_string()) {
    list.put(std::move(line));
  } else if (auto set = line.find("$set"); set != line.end() && set->is_object()) {
    if (auto messages = set->find("messages"); messages != set->end() && messages->is_array()) {
      list.replaceAll(*messages);
    }
  } else if (auto messages = line.find("messages");
             messages != line.end() && messages->is_array()) {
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

// Reads a chat's files in order, each into its own message list. The chat is the list of the last
// file that shows anything: the CLI starts each run with a file of its own holding the session
// context alone, and a resume then goes on in the chat's file (an older .json chat's in a .jsonl
// file holding all of it), so a later file is a stub or all of the chat. A message is dated as
// in the first file that holds it.
class GeminiChatReader final : public WholeChatReader {
 public:
  explicit GeminiChatReader(GeminiRecordOf recordOf) : recordOf_(recordOf) {}

  std::optional<std::size_t> read(std::size_t file, std::string_view text) override {
    bool fresh = file >= files_.size();
    if (fresh) files_.resize(file + 1);
    // The files after it may hold its messages, which are dated as here.
    for (std::size_t later = file + 1; later < files_.size(); ++later) files_[later].changedAll();
    MessageList& list = files_[file];
    // An older chat is one object, written whole (and indented): its first line is not a line
    // of a newer chat, which is a record of its own (the metadata).
    if (fresh) {
      std::optional<Json> first = parseJson(text.substr(0, text.find('\n')));
      if (!first || member(*first, "messages")) {
        if (std::optional<Json> whole = parseJson(text); whole && member(*whole, "messages")) {
          readLine(std::move(*whole), list);
          return std::nullopt;
        }
      }
    }
    std::size_t taken = 0;
    for (std::size_t end; (end = text.find('\n', taken)) != std::string_view::npos;
         taken = end + 1) {
      if (std::optional<Json> line = recordOf_(text.substr(taken, end - taken))) {
        readLine(std::move(*line), list);
      }
    }
    return taken;
  }

  const std::vector<ConvoItem>& items() override {
    auto append = [&](const Json& message, std::vector<ConvoItem>& items) {
      std::string_view type = stringText(member(message, "type"));
      if (type == "user") {
        addUserItem(message, dateOf(message), items);
      } else if (type == "gemini") {
        addModelItems(message, dateOf(message), items);
      }
    };
    for (auto list = files_.rbegin(); list != files_.rend(); ++list) {
      const std::vector<ConvoItem>& items = list->items(append);
      if (!items.empty()) return items;
    }
    return none_;
  }

 private:
  std::uint64_t dateOf(const Json& message) const {
    std::string id(stringText(member(message, "id")));
    std::optional<std::string_view> date;
    for (auto list = files_.begin(); list != files_.end() && !date; ++list) {
      date = list->firstDate(id);
    }
    return isoTimeMillis(date.value_or(stringText(member(message, "timestamp")))).value_or(0);
  }

  GeminiRecordOf recordOf_;
  std::vector<MessageList> files_;
  const std::vector<ConvoItem> none_;
};

}  // namespace

std::string_view geminiToolTarget(std::string_view tool) {
  return tool == "run_shell_command" ? "command" : std::string_view();
}

std::unique_ptr<WholeChatReader> newGeminiChatReader(GeminiRecordOf recordOf) {
  return std::make_unique<GeminiChatReader>(recordOf);
}

std::unique_ptr<WholeChatReader> newGeminiChatReader() {
  return newGeminiChatReader(geminiRecord);
}

std::vector<ConvoItem> geminiChatItems(std::span<const std::string_view> files,
                                       GeminiRecordOf recordOf) {
  GeminiChatReader reader(recordOf);
  for (std::size_t file = 0; file < files.size(); ++file) {
    std::optional<std::size_t> taken = reader.read(file, files[file]);
    // An unfinished last line is read as it is.
    if (taken && *taken < files[file].size()) {
      reader.read(file, std::string(files[file].substr(*taken)) + "\n");
    }
  }
  return reader.items();
}

std::vector<ConvoItem> geminiChatItems(std::string_view text) {
  return geminiChatItems(std::span<const std::string_view>(&text, 1));
}

}  // namespace corvane
