// Gemini CLI chat files: whatever the file holds, its items are well formed and the same items
// come from the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/gemini_chat.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<corvane::ConvoItem> items = corvane::geminiChatItems(text);
  std::string written;
  for (const corvane::ConvoItem& item : items) {
    if (item.kind == corvane::ConvoItem::Kind::work) {
      if (item.tools.empty()) std::abort();
      for (const corvane::ToolSummary& tool : item.tools) {
        if (tool.name.empty()) std::abort();
      }
    } else if (item.text.empty()) {
      std::abort();  // blank texts give no item
    }
    // Every item is written as valid JSON.
    if (!corvane::parseJson(corvane::dumpJson(corvane::convoItemJson(item)))) std::abort();
    corvane::appendConvoItemText(written, item);
  }
  std::string again;
  for (const corvane::ConvoItem& item : corvane::geminiChatItems(text)) {
    corvane::appendConvoItemText(again, item);
  }
  if (again != written) std::abort();
  return 0;
}
