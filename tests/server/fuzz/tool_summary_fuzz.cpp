// Tool-call summaries from arbitrary arguments: one line of at most the summary length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/antigravity.h"
#include "util/json.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<corvane::Json> args = corvane::parseJson(text);
  if (!args) return 0;
  std::string summary = corvane::summarizeToolCall(*args);
  if (!corvane::isValidUtf8(summary)) std::abort();
  // The cut adds one "…" to the kept characters.
  if (corvane::utf8Length(summary) > corvane::maxToolSummaryChars + 1) std::abort();
  if (summary.find('\n') != std::string::npos) std::abort();
  (void)corvane::truncateWithEllipsis(text, size % 16);
  return 0;
}
