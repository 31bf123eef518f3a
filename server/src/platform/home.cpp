/*
 * Looks up the home folder in the environment, moving on to the second variable only when the
 * first gives no value.
 */
#include "platform/home.h"

#include "platform/platform.h"

namespace corvane {

std::optional<std::filesystem::path> homeFolder() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    std::optional<std::string> value = platform::environmentVariable(name);
    if (!value) continue;
    if (value->empty()) return std::nullopt;
    return platform::pathFromUtf8(*value);
  }
  return std::nullopt;
}

}  // namespace corvane
