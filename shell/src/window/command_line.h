// The shell's command line: only "--url URL" means anything.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::shell {

// The argument right after the first one that is exactly "--url"; none when there is no such
// argument or it is the last one. `args` excludes the program name.
std::optional<std::string> findCliUrl(std::span<const std::string_view> args);

}  // namespace corvane::shell
