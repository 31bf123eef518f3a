/*
 * Turns the text and tool calls read from transcript lines into cleaned, cut pieces, folds dated
 * pieces into a list of conversation items, and writes items as JSON. Cleaning and trimming happen
 * when a piece is added, so folding mostly copies and only a reply's continued text is cut again.
 * Folding looks at the last item of the list alone, so pieces have to arrive in transcript order.
 * The JSON has two writers, one building a value and one appending text, and a member added to or
 * renamed in one needs the same change in the other.
 */
#include "agents/convo_item.h"

#include "util/text.h"

namespace corvane {

namespace {

// The text with `n` characters at most, its buffer reused when it is short enough already.
std::string cutToChars(std::string text, std::size_t n) {
  if (text.size() <= n || utf8Length(text) <= n) return text;
  return truncateWithEllipsis(text, n);
}

// The text trimmed in place.
std::string trimmed(std::string text) {
  std::string_view kept = trimWhitespace(text);
  if (kept.size() == text.size()) return text;
  // The offset is taken before the erases, while the view still matches the buffer, and the tail
  // goes first so that the offset stays right. For "  ab " it is 2: the text is cut at 4, then
  // loses its first 2 bytes.
  std::size_t begin = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(begin + kept.size());
  text.erase(0, begin);
  return text;
}

// Trimmed, then stripped of the double quotes at both ends.
std::string_view cleanValue(std::string_view value) {
  // White space goes before the quotes and is not trimmed again, so blanks just inside the quotes
  // stay. The quotes need not pair up: "a" b becomes a" b.
  value = trimWhitespace(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

// {"description","name","text"}, its members added in key order.
Json toolJson(ToolSummary tool) {
  Json json = Json::object();
  Json::object_t& fields = json.get_ref<Json::object_t&>();
  if (!tool.description.empty()) {
    fields.emplace_hint(fields.end(), "description", std::move(tool.description));
  }
  fields.emplace_hint(fields.end(), "name", std::move(tool.name));
  // The call's callId is written by neither JSON writer.
  if (!tool.subagent.empty()) {
    fields.emplace_hint(fields.end(), "subagent", std::move(tool.subagent));
  }
  fields.emplace_hint(fields.end(), "text", std::move(tool.text));
  return json;
}

}  // namespace

std::string truncateWithEllipsis(std::string_view text, std::size_t n) {
  // Never more characters than bytes.
  if (text.size() <= n || utf8Length(text) <= n) return std::string(text);
  // The ellipsis comes on top of the n characters, so a cut text has n + 1 of them.
  // appendStepItems relies on this to tell a cut text from one that just fits.
  return utf8Prefix(text, n) + "\u2026";
}

std::optional<std::string> summaryOfValue(std::string_view value) {
  std::string_view cleaned = cleanValue(value);
  if (cleaned.empty()) return std::nullopt;
  std::size_t lineEnd = cleaned.find('\n');
  if (lineEnd != std::string_view::npos) {
    std::string_view line = cleaned.substr(0, lineEnd);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A quoted first line keeps no closing quote behind it once the rest is cut away.
    line = trimTrailingWhitespace(line);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    cleaned = line;
  }
  return truncateWithEllipsis(cleaned, maxToolSummaryChars);
}

void addUserPiece(std::string text, std::size_t images, StepItems& pieces) {
  // The piece is added even for an empty text, and the text is not trimmed here: the caller
  // decides whether a blank message deserves an item.
  ItemPiece& piece = pieces.emplace_back();
  piece.kind = ItemPiece::Kind::user;
  piece.text = cutToChars(std::move(text), maxItemTextChars);
  piece.images = images;
}

void addToolsAndText(std::vector<ToolSummary> tools, std::optional<std::string> content,
                     StepItems& pieces) {
  // Tools come before the text, so that these calls can still join a work item that ends the list.
  // With no calls no piece is added, which keeps empty work items out.
  if (!tools.empty()) {
    ItemPiece& piece = pieces.emplace_back();
    piece.kind = ItemPiece::Kind::tools;
    piece.tools = std::move(tools);
  }
  if (!content) return;
  std::string text = trimmed(std::move(*content));
  if (text.empty()) return;
  // A new reference is needed: this emplace_back may move the vector's elements, the tools piece
  // among them.
  ItemPiece& piece = pieces.emplace_back();
  piece.kind = ItemPiece::Kind::text;
  piece.text = cutToChars(std::move(text), maxItemTextChars);
}

void addMarkerPiece(std::string_view text, std::string_view detail, StepItems& pieces) {
  ItemPiece& piece = pieces.emplace_back();
  piece.kind = ItemPiece::Kind::marker;
  // Trimmed before the first line is taken, so that leading blank lines don't leave the marker
  // empty.
  text = trimWhitespace(text);
  piece.text = truncateWithEllipsis(trimTrailingWhitespace(text.substr(0, text.find('\n'))),
                                    maxToolSummaryChars);
  piece.detail = truncateWithEllipsis(trimWhitespace(detail), maxItemTextChars);
}

void appendStepItems(const StepItems& pieces, std::uint64_t at, std::vector<ConvoItem>& items) {
  for (const ItemPiece& piece : pieces) {
    // Looked up again for each piece, since adding an item may move the list, and a piece may fold
    // into the item added just before it.
    ConvoItem* last = items.empty() ? nullptr : &items.back();
    switch (piece.kind) {
      case ItemPiece::Kind::user: {
        ConvoItem& item =
            items.emplace_back(ConvoItem::withText(ConvoItem::Kind::user, at, piece.text));
        item.images = piece.images;
        item.source = piece.source;
        break;
      }
      case ItemPiece::Kind::tools:
        if (last && last->kind == ConvoItem::Kind::work) {
          // The work item keeps its first date and only its end moves: calls at 1000, 2000 and
          // 3000 with nothing between them give one item with at 1000 and end 3000.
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
        if (last && last->kind == ConvoItem::Kind::text && !piece.replyId.empty() &&
            last->replyId == piece.replyId) {
          // Already cut: what follows lies past the cut too.
          if (last->text.size() > maxItemTextChars && utf8Length(last->text) > maxItemTextChars) {
            // A cut text holds 6001 characters, the ellipsis included, and cutting it again after
            // an addition would give the same text. One of exactly 6000 is not cut yet and still
            // takes the addition, which earns it the ellipsis.
            break;
          }
          // The joined item keeps the date of the reply's first block.
          last->text = truncateWithEllipsis(last->text + piece.runOn, maxItemTextChars);
        } else {
          ConvoItem& item =
              items.emplace_back(ConvoItem::withText(ConvoItem::Kind::text, at, piece.text));
          item.replyId = piece.replyId;
        }
        break;
      case ItemPiece::Kind::marker: {
        ConvoItem& item =
            items.emplace_back(ConvoItem::withText(ConvoItem::Kind::marker, at, piece.text));
        item.detail = piece.detail;
        break;
      }
    }
  }
}

Json convoItemJson(ConvoItem item) {
  Json json = Json::object();
  Json::object_t& fields = json.get_ref<Json::object_t&>();
  // Members go in in key order, so that each lands at the end of the map at once.
  auto add = [&](const char* key, Json value) {
    fields.emplace_hint(fields.end(), key, std::move(value));
  };
  // Goes first for all kinds, as "at" sorts before the other keys.
  add("at", item.at);
  switch (item.kind) {
    case ConvoItem::Kind::user:
      add("images", item.images);
      add("kind", convoKindName(item.kind));
      if (!item.source.empty()) add("source", std::move(item.source));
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
    case ConvoItem::Kind::marker:
      if (!item.detail.empty()) add("detail", std::move(item.detail));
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
    case ConvoItem::Kind::marker:
      return "marker";
    case ConvoItem::Kind::text:
      // Leaves the switch for the return below it, which gives the function a value on every path.
      break;
  }
  return "text";
}

void appendConvoItemText(std::string& out, const ConvoItem& item) {
  // The key brings the punctuation before it, so the first call also opens the object.
  auto number = [&](std::string_view key, std::uint64_t value) {
    out += key;
    appendJson(out, Json(value));
  };
  number("{\"at\":", item.at);
  // The order of the literals below is the order in the output, as no map sorts them here: detail,
  // end and images go before kind, and source, text and tools after it.
  switch (item.kind) {
    case ConvoItem::Kind::user:
      number(",\"images\":", item.images);
      out += ",\"kind\":\"user\"";
      if (!item.source.empty()) {
        out += ",\"source\":";
        appendJsonString(out, item.source);
      }
      out += ",\"text\":";
      appendJsonString(out, item.text);
      break;
    case ConvoItem::Kind::work:
      number(",\"end\":", item.end);
      out += ",\"kind\":\"work\",\"tools\":[";
      for (std::size_t i = 0; i < item.tools.size(); ++i) {
        const ToolSummary& tool = item.tools[i];
        out += i == 0 ? "{" : ",{";
        if (!tool.description.empty()) {
          out += "\"description\":";
          appendJsonString(out, tool.description);
          // The comma can follow at once because a name is always written next. The optional
          // subagent brings its comma in front instead.
          out += ',';
        }
        out += "\"name\":";
        appendJsonString(out, tool.name);
        if (!tool.subagent.empty()) {
          out += ",\"subagent\":";
          appendJsonString(out, tool.subagent);
        }
        out += ",\"text\":";
        appendJsonString(out, tool.text);
        out += '}';
      }
      out += ']';
      break;
    case ConvoItem::Kind::text:
      out += ",\"kind\":\"text\",\"text\":";
      appendJsonString(out, item.text);
      break;
    case ConvoItem::Kind::marker:
      // With detail "x" and text "y" at 5 the result is
      // {"at":5,"detail":"x","kind":"marker","text":"y"}.
      if (!item.detail.empty()) {
        out += ",\"detail\":";
        appendJsonString(out, item.detail);
      }
      out += ",\"kind\":\"marker\",\"text\":";
      appendJsonString(out, item.text);
      break;
  }
  out += '}';
}

}  // namespace corvane
