#include "agents/transcript_line.h"

#include <array>
#include <cstring>
#include <string>

#include "agents/agent.h"
#include "agents/claude_lines.h"
#include "util/json.h"
#include "util/text.h"

namespace corvane {

namespace {

// The line's members that the items use. Their names are letters and "_", which only \u escapes
// give, six bytes for one character: so a key with escapes can only stand for one of them when
// its text is that name's length plus a multiple of five, which few keys are, and only those are
// decoded.
struct StepFields final : JsonMemberSink {
  JsonSpan type, content, toolCalls, message, payload, timestamp, isSidechain, isMeta,
      isCompactSummary, origin, rowSource, attachment;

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
  static constexpr std::array<std::string_view, 12> names = {
      "type",        "content", "tool_calls",       "message", "payload",   "timestamp",
      "isSidechain", "isMeta",  "isCompactSummary", "origin",  "rowSource", "attachment"};

  // Looked up by length first: most keys of a line are none of these.
  JsonSpan* fieldNamed(std::string_view name) {
    switch (name.size()) {
      case 4:
        return name == "type" ? &type : nullptr;
      case 6:
        return name == "isMeta" ? &isMeta : name == "origin" ? &origin : nullptr;
      case 7:
        return name == "content"   ? &content
               : name == "message" ? &message
               : name == "payload" ? &payload
                                   : nullptr;
      case 9:
        return name == "timestamp" ? &timestamp : name == "rowSource" ? &rowSource : nullptr;
      case 10:
        return name == "tool_calls" ? &toolCalls : name == "attachment" ? &attachment : nullptr;
      case 11:
        return name == "isSidechain" ? &isSidechain : nullptr;
      case 16:
        return name == "isCompactSummary" ? &isCompactSummary : nullptr;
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

const JsonWords itemStepTypes{"USER_INPUT", "PLANNER_RESPONSE", "user",
                              "assistant",  "attachment",       "response_item"};

ScannedStep scanTranscriptStep(std::string_view line, JsonQuoteIndex* index) {
  ScannedStep scanned;
  StepFields fields;
  switch (scanJsonObjectLine(line, fields, index)) {
    case JsonLineScan::notObject:  // anything but an object is never a step, valid or not
    case JsonLineScan::invalid:
      return scanned;
    case JsonLineScan::unsure:
      scanned.outcome = LineOutcome::repair;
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
    if (fields.timestamp.isString()) {
      scanned.time = isoTimeMillis(decodeJsonString(fields.timestamp));
    }
    scanned.hidden = fields.isSidechain.view() == "true";
    scanned.meta = fields.isMeta.view() == "true";
    scanned.compactSummary = fields.isCompactSummary.view() == "true";
    scanned.origin = fields.origin.view();
    scanned.rowSource = fields.rowSource.view();
    return scanned;
  } else if (jsonStringIs(fields.type, "attachment")) {
    if (!isClaudeHookContext(fields.attachment.view(), index)) return scanned;
    scanned.kind = ScannedStep::Kind::claudeAttachment;
    scanned.attachment = fields.attachment.view();
    if (fields.timestamp.isString()) {
      scanned.time = isoTimeMillis(decodeJsonString(fields.timestamp));
    }
    scanned.hidden = fields.isSidechain.view() == "true";
    return scanned;
  } else if (jsonStringIs(fields.type, "response_item")) {
    scanned.kind = ScannedStep::Kind::codexItem;
    scanned.payload = fields.payload.view();
    if (fields.timestamp.isString()) {
      scanned.time = isoTimeMillis(decodeJsonString(fields.timestamp));
    }
    return scanned;
  } else {
    return scanned;
  }
  scanned.content = fields.content.view();
  scanned.toolCalls = fields.toolCalls.view();
  return scanned;
}

std::optional<std::string> repairedLine(std::string_view line) {
  std::string repaired = isValidUtf8(line) ? std::string(line) : sanitizeUtf8(line);
  // A NUL inside the document makes it invalid however it is cut; after it, the parser stops
  // there, but still refuses the whole text when it nests too deeply.
  if (const void* nul = std::memchr(repaired.data(), '\0', repaired.size())) {
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nul) - repaired.data());
    if (nestsTooDeeply(std::string_view(repaired).substr(at))) return std::nullopt;
    repaired.resize(at);
  }
  return repaired;
}

StepItems scannedStepItems(const ScannedStep& step, const JsonQuoteIndex* index) {
  StepItems pieces;
  if (step.outcome != LineOutcome::step) return pieces;
  for (const Agent* agent : knownAgents()) {
    if (agent->ownsLine(step.kind)) {
      agent->lineItems(step, index, pieces);
      break;
    }
  }
  return pieces;
}

}  // namespace corvane
