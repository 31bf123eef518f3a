#include "agents/tool_args.h"

#include <algorithm>

#include "agents/convo_item.h"

namespace corvane {

const char* ToolArgs::read(const JsonWalker& walker, const char* args) {
  clear();
  return walker.forEachMemberAt(args, [&](JsonSpan key, const char* value) {
    const char* end = walker.skipValue(value);
    entries_.push_back({jsonKeyText(key, decodedKeys_), JsonSpan{value, end}});
    return end;
  });
}

std::optional<std::string> ToolArgs::lastString(std::string_view key) const {
  auto last = std::find_if(entries_.rbegin(), entries_.rend(),
                           [&](const Entry& entry) { return entry.key == key; });
  if (last == entries_.rend() || !last->value.isString()) return std::nullopt;
  return decodeJsonString(last->value);
}

std::string ToolArgs::summary() const {
  auto summaryOf = [](const Entry& entry) -> std::optional<std::string> {
    if (!entry.value.isString()) return std::nullopt;
    return summaryOfValue(decodeJsonString(entry.value));
  };
  // A repeated key holds its last value, as in a parsed object.
  for (std::string_view key : summaryKeys) {
    auto last = std::find_if(entries_.rbegin(), entries_.rend(),
                             [&](const Entry& entry) { return entry.key == key; });
    if (last == entries_.rend()) continue;
    if (auto summary = summaryOf(*last)) return *summary;
  }
  // Then the keys in ascending order, each with its last value: sorted so that the last of
  // repeated keys comes first.
  std::vector<Entry> sorted = entries_;
  std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.value.begin > b.value.begin;
  });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i].key == sorted[i - 1].key) continue;
    if (auto summary = summaryOf(sorted[i])) return *summary;
  }
  return {};
}

std::string summarizeToolCall(const Json& args) {
  if (!args.is_object()) return {};
  // Its text is checked JSON, which the same reading walks.
  std::string text = dumpJson(args);
  ToolArgs read;
  read.read(JsonWalker(text.data() + text.size()), text.data());
  return read.summary();
}

}  // namespace corvane
