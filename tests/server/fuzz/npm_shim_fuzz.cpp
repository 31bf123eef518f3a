// npm shims: a text that is taken names a plain relative path found in the text, which cmd.exe
// would read as nothing but that path, and a program without node is a ".exe".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/npm_shim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<corvane::platform::NpmShimTarget> target = corvane::platform::npmShimTarget(text);
  if (!target) return 0;
  if (size > corvane::platform::npmShimMostBytes) std::abort();
  const std::string& path = target->path;
  if (path.empty() || path.front() == '\\' || path.back() == '\\') std::abort();
  if (text.find("\\" + path + "\"") == std::string_view::npos) std::abort();
  for (char c : path) {
    if (c < ' ' || c > '~' || std::string_view("\"%!^&|<>:/*?").find(c) != std::string_view::npos) {
      std::abort();
    }
  }
  if (!target->withNode && !path.ends_with(".exe")) std::abort();
  return 0;
}
