#include "agents/gemini_record.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <forward_list>
#include <span>
#include <string>

#include "util/json_scan.h"

namespace corvane {

namespace {

// A record's members the reading uses, its message members first.
enum Key : std::size_t { id, timestamp, type, content, toolCalls, rewindTo, set, messages, keys };
constexpr std::array<std::string_view, keys> keyNames = {
    "id", "timestamp", "type", "content", "toolCalls", "$rewindTo", "$set", "messages"};
constexpr std::size_t messageKeys = toolCalls + 1;

using Spans = std::array<JsonSpan, keys>;

// Puts a member's value where its name says, the last of a repeated name as the parser keeps it.
void note(std::string_view name, JsonSpan value, std::span<JsonSpan> spans,
          std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) spans[i] = value;
  }
}

class LineMembers final : public JsonMemberSink {
 public:
  void member(JsonSpan key, KeyEscapes, JsonSpan value) override {
    note(jsonKeyText(key, decoded_), value, spans, keyNames);
  }
  Spans spans{};

 private:
  std::forward_list<std::string> decoded_;
};

// The members called `names` of the object at `object`, in checked text.
template <std::size_t count>
std::array<JsonSpan, count> membersAt(const JsonWalker& walker, const char* object,
                                      std::span<const std::string_view> names) {
  std::array<JsonSpan, count> spans{};
  std::forward_list<std::string> decoded;
  walker.forEachMemberAt(object, [&](JsonSpan key, const char* value) {
    const char* end = walker.skipValue(value);
    note(jsonKeyText(key, decoded), JsonSpan{value, end}, spans, names);
    return end;
  });
  return spans;
}

// A value of checked text: a string decoded by the scanner's decoder, another (a call's
// arguments, small) parsed.
Json valueOf(JsonSpan span) {
  if (span.isString()) return decodeJsonString(span);
  return parseJson(span.view()).value_or(Json());
}

// The objects of the array at `array` (the reading passes over other elements), each made by
// `make` from its start.
template <typename Make>
Json objectsOf(const JsonWalker& walker, JsonSpan array, Make make) {
  Json list = Json::array();
  walker.forEachElementAt(array.begin, [&](const char* object) {
    list.push_back(make(object));
    return walker.skipValue(object);
  });
  return list;
}

// Keeps a member that is there, read whole.
void keep(Json& object, std::string_view name, JsonSpan span) {
  if (span.present()) object[std::string(name)] = valueOf(span);
}

// The objects of the array at `array`, each with those of the members `names` it has, read whole
// (they are small).
template <std::size_t count>
Json objectsWith(const JsonWalker& walker, JsonSpan array,
                 const std::array<std::string_view, count>& names) {
  return objectsOf(walker, array, [&](const char* object) {
    auto spans = membersAt<count>(walker, object, names);
    Json kept = Json::object();
    for (std::size_t i = 0; i < count; ++i) keep(kept, names[i], spans[i]);
    return kept;
  });
}

constexpr std::array<std::string_view, 2> partKeys = {"text", "functionCall"};
constexpr std::array<std::string_view, 3> callKeys = {"name", "args", "timestamp"};

Json contentOf(const JsonWalker& walker, JsonSpan span) {
  return span.first() == '[' ? objectsWith(walker, span, partKeys) : valueOf(span);
}

// Calls that are not a list are not read: any such value stands for them.
Json toolCallsOf(const JsonWalker& walker, JsonSpan span) {
  return span.first() == '[' ? objectsWith(walker, span, callKeys) : Json();
}

// The message members of an object, of the spans found in it.
void addMessage(const JsonWalker& walker, const Spans& spans, Json& record) {
  for (Key key : {id, timestamp, type}) keep(record, keyNames[key], spans[key]);
  if (spans[content].present()) record["content"] = contentOf(walker, spans[content]);
  if (spans[toolCalls].present()) record["toolCalls"] = toolCallsOf(walker, spans[toolCalls]);
}

// A list of messages; any value that is not a list stands for another.
Json messagesOf(const JsonWalker& walker, JsonSpan span) {
  if (span.first() != '[') return Json();
  return objectsOf(walker, span, [&](const char* object) {
    Spans spans{};
    auto found = membersAt<messageKeys>(walker, object, std::span(keyNames).first(messageKeys));
    std::copy(found.begin(), found.end(), spans.begin());
    Json message = Json::object();
    addMessage(walker, spans, message);
    return message;
  });
}

Json recordOf(const JsonWalker& walker, const Spans& spans) {
  Json record = Json::object();
  addMessage(walker, spans, record);
  keep(record, "$rewindTo", spans[rewindTo]);
  if (spans[set].present()) {
    // Any value that is not an object stands for another.
    Json kept = spans[set].first() == '{' ? Json::object() : Json();
    if (kept.is_object()) {
      constexpr std::array<std::string_view, 1> setKeys = {"messages"};
      JsonSpan list = membersAt<1>(walker, spans[set].begin, setKeys)[0];
      if (list.present()) kept["messages"] = messagesOf(walker, list);
    }
    record["$set"] = std::move(kept);
  }
  if (spans[messages].present()) record["messages"] = messagesOf(walker, spans[messages]);
  return record;
}

}  // namespace

std::optional<Json> geminiRecord(std::string_view line) {
  LineMembers members;
  JsonQuoteIndex index;
  switch (scanJsonObjectLine(line, members, &index)) {
    case JsonLineScan::object:
      return recordOf(JsonWalker(line.data() + line.size(), &index), members.spans);
    case JsonLineScan::unsure:
      if (std::optional<Json> whole = parseJson(line); whole && whole->is_object()) return whole;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace corvane
