#include "agents/antigravity_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <forward_list>
#include <string>
#include <vector>

#include "agents/antigravity.h"
#include "agents/claude_scan.h"
#include "agents/claude_transcript.h"

namespace corvane {

namespace {

// A member of a tool call's arguments.
struct Entry {
  std::string_view key;
  JsonSpan value;
};

// Notes the members of the arguments object at `args`; returns the end of its text.
const char* collectArgs(const JsonWalker& walker, const char* args, std::vector<Entry>& entries,
                        std::forward_list<std::string>& decodedKeys) {
  return walker.forEachMemberAt(args, [&](JsonSpan key, const char* value) {
    const char* end = walker.skipValue(value);
    entries.push_back({jsonKeyText(key, decodedKeys), JsonSpan{value, end}});
    return end;
  });
}

// summarizeToolCall on the members of a validated arguments object, in the order of their text.
std::string summarizeArgs(std::vector<Entry>& entries) {
  auto summaryOf = [](const Entry& entry) -> std::optional<std::string> {
    if (!entry.value.isString()) return std::nullopt;
    return summaryOfValue(decodeJsonString(entry.value));
  };
  // A repeated key holds its last value, as in the parsed object.
  for (std::string_view key : summaryKeys) {
    auto last = std::find_if(entries.rbegin(), entries.rend(),
                             [&](const Entry& entry) { return entry.key == key; });
    if (last == entries.rend()) continue;
    if (auto summary = summaryOf(*last)) return *summary;
  }
  // Then the keys in ascending order, each with its last value: sorted so that the last of
  // repeated keys comes first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.value.begin > b.value.begin;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].key == entries[i - 1].key) continue;
    if (auto summary = summaryOf(entries[i])) return *summary;
  }
  return {};
}

std::vector<ToolSummary> toolSummaries(const JsonWalker& walker, JsonSpan calls) {
  std::vector<ToolSummary> tools;
  if (!calls.present() || calls.first() != '[') return tools;
  // Kept from call to call, so that calls need no allocation of their own.
  thread_local std::vector<Entry> args;
  std::forward_list<std::string> decodedKeys;
  walker.forEachElementAt(calls.begin, [&](const char* call) {
    // The arguments are noted while the call is walked; a repeated key keeps its last value.
    JsonSpan name;
    bool argsObject = false;
    args.clear();
    const char* end = walker.forEachMemberAt(call, [&](JsonSpan key, const char* value) {
      std::string_view text = jsonKeyText(key, decodedKeys);
      if (text == "args") {
        args.clear();
        argsObject = *value == '{';
        if (argsObject) return collectArgs(walker, value, args, decodedKeys);
      }
      const char* valueEnd = walker.skipValue(value);
      if (text == "name") name = JsonSpan{value, valueEnd};
      return valueEnd;
    });
    if (!name.isString()) return end;
    std::string nameText = decodeJsonString(name);
    if (nameText.empty()) return end;
    tools.push_back({std::move(nameText), argsObject ? summarizeArgs(args) : std::string()});
    return end;
  });
  return tools;
}

// The step's members that the items use. Their names are letters and "_", which only \u escapes
// give, six bytes for one character: so a key with escapes can only stand for one of them when
// its text is that name's length plus a multiple of five, which few keys are, and only those are
// decoded.
struct StepFields final : JsonMemberSink {
  JsonSpan type, content, toolCalls, message, timestamp, isSidechain, isMeta;

  // A repeated key keeps its last value, as in the parsed object.
  void member(JsonSpan key, KeyEscapes escapes, JsonSpan value) override {
    std::string_view raw(key.begin + 1, static_cast<std::size_t>(key.end - key.begin - 2));
    JsonSpan* field = fieldNamed(raw);
    if (!field && escapes != KeyEscapes::none && mayBeEscapedName(raw.size()) &&
        (escapes == KeyEscapes::some || raw.find('\\') != std::string_view::npos)) {
      field = fieldNamed(decodeJsonString(key));
    }
    if (field) *field = value;
  }

 private:
  static constexpr std::array<std::string_view, 7> names = {
      "type", "content", "tool_calls", "message", "timestamp", "isSidechain", "isMeta"};

  // Looked up by length first: most keys of a line are none of these.
  JsonSpan* fieldNamed(std::string_view name) {
    switch (name.size()) {
      case 4:
        return name == "type" ? &type : nullptr;
      case 6:
        return name == "isMeta" ? &isMeta : nullptr;
      case 7:
        return name == "content" ? &content : name == "message" ? &message : nullptr;
      case 9:
        return name == "timestamp" ? &timestamp : nullptr;
      case 10:
        return name == "tool_calls" ? &toolCalls : nullptr;
      case 11:
        return name == "isSidechain" ? &isSidechain : nullptr;
      default:
        return nullptr;
    }
  }

  // A name of n characters written with k escapes of six bytes each: n + 5k bytes.
  static bool mayBeEscapedName(std::size_t length) {
    for (std::string_view name : names) {
      if (length > name.size() && (length - name.size()) % 5 == 0) return true;
    }
    return false;
  }
};

}  // namespace

std::string summarizeScannedArgs(const JsonWalker& walker, const char* args) {
  thread_local std::vector<Entry> entries;
  entries.clear();
  std::forward_list<std::string> decodedKeys;
  collectArgs(walker, args, entries, decodedKeys);
  return summarizeArgs(entries);
}

const JsonWords itemStepTypes{"USER_INPUT", "PLANNER_RESPONSE", "user", "assistant"};

namespace {

// Whether a string's raw text is plain ASCII without escapes: what it says is then the same
// whether or not its line's bytes are valid UTF-8.
bool isPlainAscii(std::string_view raw) {
  return std::all_of(raw.begin(), raw.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80 &&
           c != '\\';
  });
}

}  // namespace

ScannedStep scanTranscriptStep(std::string_view line, JsonQuoteIndex* index, JsonStrings strings) {
  ScannedStep scanned;
  StepFields fields;
  switch (scanJsonObjectLine(line, fields, index, strings)) {
    case JsonLineScan::notObject:  // anything but an object is never a step, valid or not
    case JsonLineScan::invalid:
      return scanned;
    case JsonLineScan::unsure:
      scanned.outcome = LineOutcome::unsure;
      return scanned;
    case JsonLineScan::object:
      break;
  }
  if (!fields.type.isString()) return scanned;
  scanned.outcome = LineOutcome::step;
  if (jsonStringIs(fields.type, "USER_INPUT")) {
    scanned.kind = ScannedStep::Kind::userInput;
  } else if (jsonStringIs(fields.type, "PLANNER_RESPONSE")) {
    scanned.kind = ScannedStep::Kind::plannerResponse;
  } else if (jsonStringIs(fields.type, "user") || jsonStringIs(fields.type, "assistant")) {
    scanned.kind = jsonStringIs(fields.type, "user") ? ScannedStep::Kind::claudeUser
                                                     : ScannedStep::Kind::claudeAssistant;
    scanned.message = fields.message.view();
    if (fields.timestamp.isString() &&
        (strings == JsonStrings::checked || isPlainAscii(fields.timestamp.view()))) {
      scanned.time = isoTimeMillis(decodeJsonString(fields.timestamp));
    }
    scanned.hidden = fields.isSidechain.view() == "true";
    scanned.meta = fields.isMeta.view() == "true";
    return scanned;
  } else {
    return scanned;
  }
  scanned.content = fields.content.view();
  scanned.toolCalls = fields.toolCalls.view();
  return scanned;
}

StepItems scannedStepItems(const ScannedStep& step, const JsonQuoteIndex* index) {
  StepItems pieces;
  if (step.outcome != LineOutcome::step || step.kind == ScannedStep::Kind::other) return pieces;
  if (step.kind == ScannedStep::Kind::claudeUser ||
      step.kind == ScannedStep::Kind::claudeAssistant) {
    addScannedClaudeItems(step, pieces, index);
    return pieces;
  }
  JsonSpan contentSpan = JsonSpan::of(step.content);
  std::optional<std::string> content;
  if (contentSpan.isString()) content = decodeJsonString(contentSpan);
  if (step.kind == ScannedStep::Kind::userInput) {
    addUserItem(userRequestText(content ? *content : std::string_view()), pieces);
    return pieces;
  }
  JsonSpan calls = JsonSpan::of(step.toolCalls);
  JsonWalker walker(calls.end, index);
  addPlannerItems(toolSummaries(walker, calls), std::move(content), pieces);
  return pieces;
}

LineOutcome scanTranscriptLine(std::string_view line, std::uint64_t at, Json& items) {
  ScannedStep step = scanTranscriptStep(line);
  std::vector<ConvoItem> added;
  appendStepItems(scannedStepItems(step), at, added);
  for (ConvoItem& item : added) appendConvoItem(std::move(item), items);
  return step.outcome;
}

}  // namespace corvane
