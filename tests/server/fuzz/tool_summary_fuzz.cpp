// Tool-call summaries from arbitrary arguments: one line of at most the summary length, the same
// as the oracle's; Claude Code's tool lines keep the same limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/claude_lines.h"
#include "agents/convo_item.h"
#include "agents/tool_args.h"
#include "plain_transcript.h"
#include "util/json.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<corvane::Json> args = corvane::parseJson(text);
  if (!args) return 0;
  std::string summary = corvane::summarizeToolCall(*args);
  if (summary != corvane::oracle::plainToolSummary(*args)) std::abort();
  // What a Claude Code tool line shows of any argument as its target or description.
  const corvane::Json* first =
      args->is_object() && !args->empty() ? &args->begin().value() : nullptr;
  std::optional<std::string> value;
  if (first && first->is_string()) value = first->get<std::string>();
  corvane::ToolSummary tool = corvane::claudeToolSummary("Bash", value, value, summary);
  for (const std::string& shown : {summary, tool.text, tool.description}) {
    if (!corvane::isValidUtf8(shown)) std::abort();
    // The cut adds one "…" to the kept characters.
    if (corvane::utf8Length(shown) > corvane::maxToolSummaryChars + 1) std::abort();
    if (shown.find('\n') != std::string::npos) std::abort();
  }
  (void)corvane::truncateWithEllipsis(text, size % 16);
  return 0;
}
