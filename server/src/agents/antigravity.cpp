/*
 * Turns the steps of a chat transcript into conversation items and writes those items as JSON; it
 * also tells which chats have a brain folder and shortens texts. stepItemsOf makes pieces without
 * a time from one step, and appendStepItems stamps them and joins them to the end of a list. Steps
 * must therefore come in transcript order, since joining looks at the last item alone. An item
 * leaves as a Json value through convoItemJson or as text through appendConvoItemText, and the two
 * must agree on their keys.
 */
#include "agents/antigravity.h"

#include "agents/claude_sessions.h"
#include "agents/claude_transcript.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/platform.h"
#include "util/text.h"

namespace corvane {

namespace {

constexpr std::string_view requestOpen = "<USER_REQUEST>";
constexpr std::string_view requestClose = "</USER_REQUEST>";
// The opening and closing markers of the metadata blocks removed from a request.
constexpr std::array<std::array<std::string_view, 2>, 2> metadataBlocks = {{
    {"<ADDITIONAL_METADATA>", "</ADDITIONAL_METADATA>"},
    {"<USER_SETTINGS_CHANGE>", "</USER_SETTINGS_CHANGE>"},
}};

// The id becomes a path component, so isPlainChatId has to come first: an id such as ".." would
// lead out of the brain folder. The folder returned need not exist.
std::optional<std::filesystem::path> brainFolder(const std::string& chatId) {
  if (!isPlainChatId(chatId)) return std::nullopt;
  std::optional<std::filesystem::path> home = homeFolder();
  if (!home) return std::nullopt;
  return *home / ".gemini" / "antigravity" / "brain" / platform::pathFromUtf8(chatId);
}

// Deletes every complete opening...closing block, first opening to first closing, until the
// markers are missing or out of order.
void removeBlocks(std::string& text, std::string_view opening, std::string_view closing) {
  for (;;) {
    std::size_t open = text.find(opening);
    std::size_t close = text.find(closing);
    // A closing marker ahead of the first opening one stops the removal too. Each round otherwise
    // shortens the text, so the loop ends: with the markers [ and ], "a[b]c" becomes "ac".
    if (open == std::string::npos || close == std::string::npos || close <= open) return;
    text.erase(open, close + closing.size() - open);
  }
}

// The text with `n` characters at most, its buffer reused when it is short enough already.
std::string cutToChars(std::string text, std::size_t n) {
  if (text.size() <= n || utf8Length(text) <= n) return text;
  return truncateWithEllipsis(text, n);
}

// The text trimmed in place.
std::string trimmed(std::string text) {
  std::string_view kept = trimWhitespace(text);
  if (kept.size() == text.size()) return text;
  // `kept` points into `text`, so its offset is taken before the erases move anything, and the
  // tail goes before the front. For "  ab " begin is 2: erasing from 4, then the first 2, leaves
  // "ab".
  std::size_t begin = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(begin + kept.size());
  text.erase(0, begin);
  return text;
}

// Trimmed, then stripped of the double quotes at both ends.
std::string_view cleanValue(std::string_view value) {
  value = trimWhitespace(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

bool hasKind(const Json& item, std::string_view kind) {
  const Json* value = member(item, "kind");
  return value && value->is_string() && value->get_ref<const std::string&>() == kind;
}

// {"name","text"}, its members added in key order.
Json toolJson(ToolSummary tool) {
  Json json = Json::object();
  Json::object_t& fields = json.get_ref<Json::object_t&>();
  fields.emplace_hint(fields.end(), "name", std::move(tool.name));
  fields.emplace_hint(fields.end(), "text", std::move(tool.text));
  return json;
}

}  // namespace

bool isPlainChatId(std::string_view chatId) {
  if (chatId.find_first_not_of(". ") == std::string_view::npos) return false;
  // The length 4 keeps the NUL in the set; a view made from the literal alone would end before it.
  return chatId.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool isAntigravityChat(const std::string& chatId) {
  std::optional<std::filesystem::path> folder = brainFolder(chatId);
  return folder && pathExists(*folder);
}

// The disk is asked last, when the saved entry has not settled it. A hook-controlled entry with a
// Claude client is not refused here; it goes on to the other two checks.
bool isAntigravityEntry(const SavedChat& entry, const std::string& chatId) {
  std::string name = entry.client.value_or("");
  // Claude Code's connector marks its chats hook-controlled too; they name a Claude client.
  if (entry.hookControlled == true && !isClaudeClient(asciiLower(name))) return true;
  if (name == "antigravity") return true;
  return isAntigravityChat(chatId);
}

std::optional<std::filesystem::path> antigravityTranscriptPath(const std::string& chatId) {
  std::optional<std::filesystem::path> folder = brainFolder(chatId);
  if (!folder) return std::nullopt;
  return *folder / ".system_generated" / "logs" / "transcript.jsonl";
}

// The ellipsis comes on top of the `n` characters: "abcdef" with n = 3 becomes "abc" and the
// ellipsis, 4 characters in all.
std::string truncateWithEllipsis(std::string_view text, std::size_t n) {
  // Never more characters than bytes.
  if (text.size() <= n || utf8Length(text) <= n) return std::string(text);
  return utf8Prefix(text, n) + "\u2026";
}

std::string userRequestText(std::string_view content) {
  std::size_t open = content.find(requestOpen);
  std::size_t close = content.find(requestClose);
  if (open != std::string_view::npos && close != std::string_view::npos &&
      open + requestOpen.size() < close) {
    // For a request "hi" at the start, open is 0, the opening marker is 14 bytes and close is 16,
    // so 16 - 0 - 14 = 2 bytes are kept. When a marker is missing or they are out of order, the
    // whole content is used.
    content = content.substr(open + requestOpen.size(), close - open - requestOpen.size());
  }
  std::string text(content);
  for (const auto& [opening, closing] : metadataBlocks) removeBlocks(text, opening, closing);
  return trimmed(std::move(text));
}

void addUserItem(std::string requestText, StepItems& pieces) {
  if (requestText.empty()) return;
  ItemPiece& piece = pieces.emplace_back();
  piece.kind = ItemPiece::Kind::user;
  piece.text = cutToChars(std::move(requestText), maxItemTextChars);
}

// Tools go before the text, whatever the step's own order. appendStepItems can then fold them into
// a work item that precedes the text.
void addPlannerItems(std::vector<ToolSummary> tools, std::optional<std::string> content,
                     StepItems& pieces) {
  if (!tools.empty()) {
    ItemPiece& piece = pieces.emplace_back();
    piece.kind = ItemPiece::Kind::tools;
    piece.tools = std::move(tools);
  }
  if (!content) return;
  std::string text = trimmed(std::move(*content));
  if (text.empty()) return;
  ItemPiece& piece = pieces.emplace_back();
  piece.kind = ItemPiece::Kind::text;
  piece.text = cutToChars(std::move(text), maxItemTextChars);
}

void appendStepItems(const StepItems& pieces, std::uint64_t at, std::vector<ConvoItem>& items) {
  for (const ItemPiece& piece : pieces) {
    // Looked up anew for every piece: an earlier piece may have become the last item, and growing
    // the vector can invalidate pointers into it.
    ConvoItem* last = items.empty() ? nullptr : &items.back();
    switch (piece.kind) {
      case ItemPiece::Kind::user: {
        ConvoItem& item =
            items.emplace_back(ConvoItem::withText(ConvoItem::Kind::user, at, piece.text));
        item.images = piece.images;
        break;
      }
      case ItemPiece::Kind::tools:
        // Tools that follow each other share one work item, which keeps its start while its end
        // moves: tools at 100 and then at 160 give at 100 and end 160.
        if (last && last->kind == ConvoItem::Kind::work) {
          last->tools.insert(last->tools.end(), piece.tools.begin(), piece.tools.end());
          last->end = at;
        } else {
          items.push_back(ConvoItem::work(at, piece.tools));
        }
        break;
      case ItemPiece::Kind::text:
        items.push_back(ConvoItem::withText(ConvoItem::Kind::text, at, piece.text));
        break;
      case ItemPiece::Kind::replyText:
        // A reply that arrives in several pieces grows one text item as long as the replyId is the
        // same and not empty. Joining adds `runOn`; `text` is used when the piece starts an item.
        if (last && last->kind == ConvoItem::Kind::text && !piece.replyId.empty() &&
            last->replyId == piece.replyId) {
          // Already cut: what follows lies past the cut too.
          if (last->text.size() > maxItemTextChars && utf8Length(last->text) > maxItemTextChars) {
            break;
          }
          // A text of exactly maxItemTextChars has not been cut and still gets here; one more
          // character then brings the ellipsis. A cut one is a character longer, which is how the
          // check above recognises it.
          last->text = truncateWithEllipsis(last->text + piece.runOn, maxItemTextChars);
        } else {
          ConvoItem& item =
              items.emplace_back(ConvoItem::withText(ConvoItem::Kind::text, at, piece.text));
          item.replyId = piece.replyId;
        }
        break;
    }
  }
}

StepItems stepItemsOf(const Json& step) {
  StepItems pieces;
  const Json* type = member(step, "type");
  if (!type || !type->is_string()) return pieces;
  const std::string& kind = type->get_ref<const std::string&>();
  const Json* content = member(step, "content");
  const std::string* contentText =
      content && content->is_string() ? &content->get_ref<const std::string&>() : nullptr;
  if (kind == "USER_INPUT") {
    addUserItem(userRequestText(contentText ? *contentText : std::string_view()), pieces);
  } else if (kind == "PLANNER_RESPONSE") {
    std::vector<ToolSummary> tools;
    if (const Json* calls = member(step, "tool_calls"); calls && calls->is_array()) {
      for (const Json& call : *calls) {
        const Json* name = member(call, "name");
        // A call without a usable name is left out; one without args stays, with an empty summary.
        if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
        const Json* args = member(call, "args");
        tools.push_back(
            {name->get<std::string>(), args ? summarizeToolCall(*args) : std::string()});
      }
    }
    addPlannerItems(std::move(tools),
                    contentText ? std::optional<std::string>(*contentText) : std::nullopt, pieces);
  } else if (isClaudeLineType(kind)) {
    addClaudeLineItems(step, pieces);
  }
  return pieces;
}

void stepToConvoItems(const Json& step, std::uint64_t at, std::vector<ConvoItem>& items) {
  appendStepItems(stepItemsOf(step), at, items);
}

// Folding into work already in `items` is left to appendConvoItem, since appendStepItems sees just
// the new list.
void stepToItems(const Json& step, std::uint64_t at, Json& items) {
  std::vector<ConvoItem> added;
  stepToConvoItems(step, at, added);
  for (ConvoItem& item : added) appendConvoItem(std::move(item), items);
}

Json convoItemJson(ConvoItem item) {
  Json json = Json::object();
  Json::object_t& fields = json.get_ref<Json::object_t&>();
  // Members go in in key order, so that each lands at the end of the map at once.
  auto add = [&](const char* key, Json value) {
    fields.emplace_hint(fields.end(), key, std::move(value));
  };
  add("at", item.at);
  switch (item.kind) {
    case ConvoItem::Kind::user:
      add("images", item.images);
      add("kind", convoKindName(item.kind));
      add("text", std::move(item.text));
      break;
    case ConvoItem::Kind::work: {
      add("end", item.end);
      add("kind", convoKindName(item.kind));
      Json tools = Json::array();
      Json::array_t& list = tools.get_ref<Json::array_t&>();
      list.reserve(item.tools.size());
      for (ToolSummary& tool : item.tools) list.push_back(toolJson(std::move(tool)));
      add("tools", std::move(tools));
      break;
    }
    case ConvoItem::Kind::text:
      add("kind", convoKindName(item.kind));
      add("text", std::move(item.text));
      break;
  }
  return json;
}

std::string_view convoKindName(ConvoItem::Kind kind) {
  switch (kind) {
    case ConvoItem::Kind::user:
      return "user";
    case ConvoItem::Kind::work:
      return "work";
    case ConvoItem::Kind::text:
      break;
  }
  return "text";
}

// Writes the text without building a Json value for the whole item. The keys are laid down by hand
// in the sorted order convoItemJson uses, so a member added there belongs here too, at its sorted
// place. A text item "hi" at 5 gives {"at":5,"kind":"text","text":"hi"}.
void appendConvoItemText(std::string& out, const ConvoItem& item) {
  auto number = [&](std::string_view key, std::uint64_t value) {
    out += key;
    appendJson(out, Json(value));
  };
  number("{\"at\":", item.at);
  switch (item.kind) {
    case ConvoItem::Kind::user:
      number(",\"images\":", item.images);
      out += ",\"kind\":\"user\",\"text\":";
      appendJsonString(out, item.text);
      break;
    case ConvoItem::Kind::work:
      number(",\"end\":", item.end);
      out += ",\"kind\":\"work\",\"tools\":[";
      for (std::size_t i = 0; i < item.tools.size(); ++i) {
        out += i == 0 ? "{\"name\":" : ",{\"name\":";
        appendJsonString(out, item.tools[i].name);
        out += ",\"text\":";
        appendJsonString(out, item.tools[i].text);
        out += '}';
      }
      out += ']';
      break;
    case ConvoItem::Kind::text:
      out += ",\"kind\":\"text\",\"text\":";
      appendJsonString(out, item.text);
      break;
  }
  out += '}';
}

// Folds work as appendStepItems does, but into items that are already JSON; "at" keeps the time of
// the first tools.
void appendConvoItem(ConvoItem item, Json& items) {
  Json* last = items.empty() ? nullptr : &items.back();
  if (item.kind == ConvoItem::Kind::work && last && hasKind(*last, "work")) {
    Json& folded = (*last)["tools"];
    if (!folded.is_array()) folded = Json::array();
    for (ToolSummary& tool : item.tools) folded.push_back(toolJson(std::move(tool)));
    (*last)["end"] = item.end;
    return;
  }
  items.push_back(convoItemJson(std::move(item)));
}

std::optional<std::string> summaryOfValue(std::string_view value) {
  std::string_view cleaned = cleanValue(value);
  if (cleaned.empty()) return std::nullopt;
  std::size_t lineEnd = cleaned.find('\n');
  if (lineEnd != std::string_view::npos) {
    // Spaces go before the quote, which they would otherwise hide: a first line of npm test, a
    // quote and two spaces comes out as npm test.
    std::string_view line = cleaned.substr(0, lineEnd);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A quoted first line keeps no closing quote behind it once the rest is cut away.
    line = trimTrailingWhitespace(line);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    cleaned = line;
  }
  return truncateWithEllipsis(cleaned, maxToolSummaryChars);
}

std::string summarizeToolCall(const Json& args) {
  if (!args.is_object()) return {};
  // The order of summaryKeys is the order of preference; a blank value is passed over for the next
  // key.
  for (std::string_view key : summaryKeys) {
    const Json* value = member(args, key);
    if (!value || !value->is_string()) continue;
    if (auto summary = summaryOfValue(value->get_ref<const std::string&>())) return *summary;
  }
  // When no listed key gives a summary, the first string value that does, in the object's own
  // order, serves instead.
  for (const auto& [key, value] : args.items()) {
    if (!value.is_string()) continue;
    if (auto summary = summaryOfValue(value.get_ref<const std::string&>())) return *summary;
  }
  return {};
}

}  // namespace corvane
