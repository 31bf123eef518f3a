// Transcripts (Antigravity's and Claude Code's) from arbitrary bytes: the reader never fails, keeps
// its limits, and its line scanner agrees with the oracle, which parses each line and interprets
// the parsed value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "agents/claude_lines.h"
#include "agents/convo.h"
#include "agents/transcript_line.h"
#include "plain_transcript.h"
#include "util/json.h"
#include "util/json_scan.h"
#include "util/text.h"

namespace {

constexpr std::uint64_t now = 1'700'000'000'000;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// `lines` bounds how far past the first date the steps without a time of their own can go; Claude
// Code's lines bring their own dates, which only ever grow.
void checkItems(const corvane::Json& items, std::size_t lines, bool claude) {
  check(items.is_array(), "items are an array");
  check(items.size() <= corvane::maxConvoItems, "at most the kept number of items");
  std::uint64_t previous = 0;
  for (const corvane::Json& item : items) {
    const corvane::Json* kind = corvane::member(item, "kind");
    check(kind && kind->is_string(), "every item has a kind");
    const std::string& name = kind->get_ref<const std::string&>();
    check(name == "user" || name == "text" || name == "work" || name == "marker", "known kind");
    const corvane::Json* at = corvane::member(item, "at");
    check(at && at->is_number_unsigned(), "every item is dated");
    check(claude || at->get<std::uint64_t>() <= now - corvane::transcriptAtOffsetMs + lines + 1,
          "dated just before the read");
    check(at->get<std::uint64_t>() >= previous, "dates never go back");
    previous = at->get<std::uint64_t>();
    if (const corvane::Json* text = corvane::member(item, "text")) {
      check(text->is_string(), "text is a string");
      check(
          corvane::utf8Length(text->get_ref<const std::string&>()) <= corvane::maxItemTextChars + 1,
          "text is cut");
    }
  }
  std::string dumped = corvane::dumpJson(items);
  check(corvane::parseJson(dumped) == items, "items survive a round trip");
}

// The items of one line, scanned (and read again once repaired, as the reader does), appended to
// JSON items; whether it was a step.
bool scanLineToItems(std::string_view line, std::uint64_t at, corvane::Json& items) {
  corvane::ScannedStep step = corvane::scanTranscriptStep(line);
  std::optional<std::string> repaired;
  if (step.outcome == corvane::LineOutcome::repair) {
    repaired = corvane::repairedLine(line);
    if (!repaired) return false;
    step = corvane::scanTranscriptStep(*repaired);
    check(step.outcome != corvane::LineOutcome::repair, "a repaired line needs no more repair");
  }
  std::vector<corvane::ConvoItem> added;
  corvane::appendStepItems(corvane::scannedStepItems(step), at, added);
  for (corvane::ConvoItem& item : added) {
    corvane::Json json = corvane::convoItemJson(std::move(item));
    corvane::Json* last = items.empty() ? nullptr : &items.back();
    if (json["kind"] == "work" && last && (*last)["kind"] == "work") {
      for (corvane::Json& tool : json["tools"]) (*last)["tools"].push_back(std::move(tool));
      (*last)["end"] = json["end"];
    } else {
      items.push_back(std::move(json));
    }
  }
  return step.outcome == corvane::LineOutcome::step;
}

// Each line through the scanner and through the oracle (after the repair of bytes that are not
// UTF-8), from the same items.
void compareScannerWithOracle(std::string_view text) {
  corvane::Json scanned = corvane::Json::array();
  corvane::Json parsed = corvane::Json::array();
  std::uint64_t at = 1000;
  while (!text.empty()) {
    std::size_t lineFeed = text.find('\n');
    std::string_view line = text.substr(0, lineFeed);
    text.remove_prefix(lineFeed == std::string_view::npos ? text.size() : lineFeed + 1);
    ++at;

    bool scannedStep = scanLineToItems(line, at, scanned);
    std::optional<corvane::Json> step = corvane::parseJson(corvane::sanitizeUtf8(line));
    const corvane::Json* type = step ? corvane::member(*step, "type") : nullptr;
    bool isStep = type && type->is_string();
    if (isStep) corvane::oracle::plainStepToItems(*step, at, parsed);
    if (isStep && corvane::isClaudeLineType(type->get_ref<const std::string&>()) &&
        corvane::scanTranscriptStep(line).outcome == corvane::LineOutcome::step) {
      check(corvane::scanTranscriptStep(line).time == corvane::oracle::plainLineTime(*step),
            "scanner and oracle read the same time");
    }
    check(scannedStep == isStep, "scanner and oracle agree on steps");
    if (scanned != parsed) {
      std::fprintf(stderr, "scanner: %s\noracle:  %s\n", corvane::dumpJson(scanned).c_str(),
                   corvane::dumpJson(parsed).c_str());
      check(false, "scanner and oracle build the same items");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  bool cut = (data[0] & 1) != 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  // Lines that may be Claude Code's or Codex's: their dates are their own.
  bool claude = bytes.find("user") != std::string_view::npos ||
                bytes.find("assistant") != std::string_view::npos ||
                bytes.find("response_item") != std::string_view::npos ||
                bytes.find('\\') != std::string_view::npos;
  checkItems(corvane::transcriptItemsFromTail(bytes, cut, now), bytes.size(), claude);

  std::istringstream file{std::string(bytes)};
  corvane::Json fresh = corvane::readTranscriptItems(file, bytes.size(), now);
  checkItems(fresh, bytes.size(), claude);

  // Read again through a cache that holds a read of the bytes' start, as when a transcript grew.
  std::size_t head = bytes.size() * (data[0] >> 3) / 31;
  corvane::TranscriptReadCache cache;
  std::istringstream start{std::string(bytes.substr(0, head))};
  corvane::readTranscriptItems(start, head, now, cache);
  std::istringstream grown{std::string(bytes)};
  check(corvane::readTranscriptItems(grown, bytes.size(), now + 1, cache) ==
            corvane::transcriptItemsFromTail(bytes, false, now + 1),
        "a read through the cache equals a fresh read");

  compareScannerWithOracle(bytes);
  check(corvane::transcriptItemsFromTail(bytes, cut, now) ==
            corvane::oracle::plainTranscriptItems(bytes, cut, now),
        "the reader equals the oracle's reading of the whole tail");
  return 0;
}
