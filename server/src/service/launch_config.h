// The launch configuration that the controller writes on standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace corvane {

inline constexpr std::uint16_t defaultPort = 4747;
inline constexpr std::size_t tokenCharacters = 200;
inline constexpr std::size_t minTokenBytes = 16;

struct LaunchConfig {
  std::optional<std::string> token;  // the kept token; absent when too short or missing
  std::optional<std::string> dir;    // a non-empty "dir"
  double version = 0;
  Json host;  // null when absent
  std::uint16_t port = defaultPort;
};

// Reads the configuration; text that is not a JSON object counts as an empty configuration.
LaunchConfig parseLaunchConfig(std::string_view text);

}  // namespace corvane
