// Upload names: the stored name is one plain file name of the allowed characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "endpoints/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::string cleaned = corvane::cleanUploadName(name);
  if (cleaned.empty() || cleaned == "." || cleaned == "..") std::abort();
  if (cleaned.size() > corvane::uploadNameLimit) std::abort();
  if (cleaned.front() == '.') std::abort();
  if (cleaned.back() == '.') std::abort();  // Windows would store it without the dot
  for (char c : cleaned) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_';
    if (!allowed) std::abort();  // no "/", "\\", ":", NUL or anything else
  }
  return 0;
}
