/*
 * Scans left to right and stops at the first match, so "--url --url x" gives "--url", not "x".
 */
#include "window/command_line.h"

namespace corvane::shell {

std::optional<std::string> findCliUrl(std::span<const std::string_view> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--url") continue;
    if (i + 1 < args.size()) return std::string(args[i + 1]);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace corvane::shell
