/*
 * Works in two passes over a transcript of one JSON object per line. The first parses the lines,
 * gives each distinct identifier it collects an ordinal and notes the first and last timestamps in
 * file order. The second appends whole copies, passing each parsed line through Renumbering, until
 * the requested size is reached. The identifier table has to be complete before the first copy, so
 * that a reference is rewritten even when it stands before the line that declares it.
 */
#include "grow_transcript.h"

#include <time.h>

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::bench {

namespace {

// Key order kept, so that a copied line differs from its original only in what is renumbered.
using Json = nlohmann::ordered_json;

constexpr std::size_t uuidLength = 36;
constexpr std::size_t uuidTail = 12;  // the last group of a uuid, the part renumbered

// Seconds since the epoch and milliseconds of a "2027-01-04T10:12:03.456Z" timestamp.
std::optional<std::pair<time_t, int>> parseTimestamp(const std::string& text) {
  tm parts{};
  int millis = 0;
  char zone = 0;
  // The length test rejects trailing text, which sscanf alone would let through after the zone
  // letter.
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis,
                  &zone) != 8 ||
      zone != 'Z') {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return std::pair{timegm(&parts), millis};
}

std::string formatTimestamp(time_t seconds, int millis) {
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  return text;
}

// The identifiers a line carries: its own, its message's and request's, its tool calls'.
void collectIds(const Json& line, std::map<std::string, std::size_t>& ids) {
  // The ordinal is the table's size before insertion, so the first identifier gets 0; emplace
  // ignores a repeat, which keeps its first ordinal.
  auto add = [&](const Json* value) {
    if (value && value->is_string()) ids.emplace(value->get<std::string>(), ids.size());
  };
  auto find = [](const Json& object, const char* key) -> const Json* {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  add(find(line, "uuid"));
  add(find(line, "requestId"));
  add(find(line, "promptId"));
  const Json* message = find(line, "message");
  if (!message || !message->is_object()) return;
  add(find(*message, "id"));
  const Json* content = find(*message, "content");
  if (!content || !content->is_array()) return;
  for (const Json& block : *content) {
    if (block.is_object() && block.value("type", "") == "tool_use") add(find(block, "id"));
  }
}

// The identifier in copy `copy`: a uuid keeps its form with its last group renumbered, another
// identifier gets the copy's number after it.
std::string freshId(const std::string& id, std::size_t ordinal, std::size_t copy) {
  if (id.size() == uuidLength && id[uuidLength - uuidTail - 1] == '-') {
    char tail[uuidTail + 1];
    // The masks hold the tail to exactly 12 hex digits, filling the buffer with its terminator:
    // copy 1 of ordinal 3 ends in 000100000003.
    std::snprintf(tail, sizeof tail, "%04zx%08zx", copy & 0xffff, ordinal & 0xffffffff);
    return id.substr(0, uuidLength - uuidTail) + tail;
  }
  return id + "_" + std::to_string(copy);
}

struct Renumbering {
  const std::map<std::string, std::size_t>& ids;
  std::size_t copy;
  time_t shift;  // seconds

  // Recurses through nested values and changes only strings that equal an identifier or a
  // timestamp as a whole; object keys and identifiers inside longer text stay. This is how parent
  // links and tool results follow the identifiers they name.
  void apply(Json& value) const {
    if (value.is_object() || value.is_array()) {
      for (Json& member : value) apply(member);
      return;
    }
    if (!value.is_string()) return;
    const std::string& text = value.get_ref<const std::string&>();
    if (auto id = ids.find(text); id != ids.end()) {
      value = freshId(text, id->second, copy);
    } else if (auto stamp = parseTimestamp(text)) {
      value = formatTimestamp(stamp->first + shift, stamp->second);
    }
  }
};

}  // namespace

std::string growTranscript(std::string_view transcript, std::size_t bytes) {
  std::vector<std::string_view> texts;
  std::vector<std::optional<Json>> lines;
  std::map<std::string, std::size_t> ids;
  std::optional<time_t> first, last;
  for (std::size_t start = 0; start < transcript.size();) {
    std::size_t end = transcript.find('\n', start);
    if (end == std::string_view::npos) end = transcript.size();
    std::string_view text = transcript.substr(start, end - start);
    start = end + 1;
    if (text.empty()) continue;
    texts.push_back(text);
    Json line = Json::parse(text, nullptr, false);
    // Parsing without exceptions yields a discarded value for bad JSON. The empty entry keeps
    // `lines` and `texts` aligned by index.
    if (!line.is_object()) {
      lines.emplace_back();
      continue;
    }
    collectIds(line, ids);
    if (auto it = line.find("timestamp"); it != line.end() && it->is_string()) {
      if (auto stamp = parseTimestamp(it->get<std::string>())) {
        if (!first) first = stamp->first;
        last = stamp->first;
      }
    }
    lines.emplace_back(std::move(line));
  }
  // The extra minute keeps a copy's first stamp after the previous copy's last: stamps from
  // 10:00:00 to 10:05:00 give 360 seconds, so copy 2 moves by 720.
  time_t span = first ? *last - *first + 60 : 0;

  std::string out(transcript);
  // Without this newline the first copied line would join an unterminated last line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  std::optional<std::string> lastUuid;
  auto noteUuid = [&](const Json& line) {
    if (auto it = line.find("uuid"); it != line.end() && it->is_string()) lastUuid = *it;
  };
  for (const auto& line : lines) {
    if (line) noteUuid(*line);
  }
  // Size is checked only between copies, so the result can exceed `bytes` by up to nearly one
  // copy; without lines the loop would never end.
  for (std::size_t copy = 1; out.size() < bytes && !texts.empty(); ++copy) {
    Renumbering renumbering{ids, copy, static_cast<time_t>(copy) * span};
    bool chained = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!lines[i]) {
        out.append(texts[i]) += '\n';
        continue;
      }
      Json line = *lines[i];
      renumbering.apply(line);
      // Only the first null parent in each copy is linked; later ones stay roots.
      if (auto parent = line.find("parentUuid");
          !chained && parent != line.end() && parent->is_null() && lastUuid) {
        *parent = *lastUuid;
        chained = true;
      }
      // Runs after renumbering, so the next copy links to this copy's fresh uuid.
      noteUuid(line);
      out += line.dump();
      out += '\n';
    }
  }
  return out;
}

}  // namespace corvane::bench
