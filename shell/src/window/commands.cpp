/*
 * Turns a text message into a window command by exact, case-sensitive lookup in two constant
 * tables: whole names first, then the edge after "resize:".
 */
#include "window/commands.h"

#include <array>
#include <utility>

namespace corvane::shell {
namespace {

constexpr std::string_view resizePrefix = "resize:";

// Keep the count equal to the entries: a larger one would add an empty name that matches empty
// text.
constexpr std::array<std::pair<std::string_view, CommandKind>, 7> plainCommands{{
    {"min", CommandKind::minimize},
    {"max", CommandKind::toggleMaximize},
    {"close", CommandKind::close},
    {"top:on", CommandKind::topOn},
    {"top:off", CommandKind::topOff},
    {"refocus", CommandKind::refocus},
    {"drag", CommandKind::drag},
}};

constexpr std::array<std::pair<std::string_view, ResizeEdge>, 8> resizeEdges{{
    {"n", ResizeEdge::north},
    {"s", ResizeEdge::south},
    {"e", ResizeEdge::east},
    {"w", ResizeEdge::west},
    {"ne", ResizeEdge::northEast},
    {"nw", ResizeEdge::northWest},
    {"se", ResizeEdge::southEast},
    {"sw", ResizeEdge::southWest},
}};

}  // namespace

std::optional<WindowCommand> parseWindowCommand(std::string_view text) {
  for (const auto& [name, kind] : plainCommands)
    if (text == name) return WindowCommand{kind};
  if (!text.starts_with(resizePrefix)) return std::nullopt;
  // "resize:ne" leaves "ne", which gives northEast; a bare "resize:" leaves an empty direction,
  // which matches no edge and returns none.
  const auto direction = text.substr(resizePrefix.size());
  for (const auto& [name, edge] : resizeEdges)
    if (direction == name) return WindowCommand{CommandKind::resize, edge};
  return std::nullopt;
}

}  // namespace corvane::shell
