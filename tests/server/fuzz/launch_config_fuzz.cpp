// The launch configuration from arbitrary standard input: never a crash, and what it keeps
// stays within its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/launch_config.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::LaunchConfig config = corvane::parseLaunchConfig(text);
  if (config.token) {
    if (config.token->size() < corvane::minTokenBytes) std::abort();
    if (corvane::utf8Length(*config.token) > corvane::tokenCharacters) std::abort();
    if (!corvane::isValidUtf8(*config.token)) std::abort();
  }
  if (config.dir && config.dir->empty()) std::abort();
  if (config.port == 0) std::abort();
  (void)corvane::dumpJson(config.host);
  return 0;
}
