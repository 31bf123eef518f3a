// The texts a page posts to steer the window.
#pragma once

#include <optional>
#include <string_view>

namespace corvane::shell {

enum class ResizeEdge { north, south, east, west, northEast, northWest, southEast, southWest };

enum class CommandKind { minimize, toggleMaximize, close, topOn, topOff, refocus, drag, resize };

struct WindowCommand {
  CommandKind kind;
  ResizeEdge edge = ResizeEdge::north;  // only for `resize`
  bool operator==(const WindowCommand&) const = default;
};

// Exact, case-sensitive match of the whole text; any other text is no command.
std::optional<WindowCommand> parseWindowCommand(std::string_view text);

}  // namespace corvane::shell
