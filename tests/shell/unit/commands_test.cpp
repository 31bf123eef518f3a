/*
 * Feeds command texts to parseWindowCommand and compares the optional WindowCommand that comes
 * back. One parameterised test serves two tables: texts that must yield a command, and near misses
 * that must yield none.
 */
#include "window/commands.h"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

struct CommandCase {
  std::string_view text;
  std::optional<WindowCommand> command;
};

class WindowCommandTest : public ::testing::TestWithParam<CommandCase> {};

// The text goes into the failure message because the cases have no names of their own, only an
// index.
TEST_P(WindowCommandTest, MatchesWholeTextExactly) {
  EXPECT_EQ(parseWindowCommand(GetParam().text), GetParam().command) << GetParam().text;
}

using K = CommandKind;
using E = ResizeEdge;

// Only the resize rows name an edge; the others leave it at whatever WindowCommand gives by
// default.
INSTANTIATE_TEST_SUITE_P(
    Known, WindowCommandTest,
    ::testing::Values(CommandCase{"min", WindowCommand{K::minimize}},
                      CommandCase{"max", WindowCommand{K::toggleMaximize}},
                      CommandCase{"close", WindowCommand{K::close}},
                      CommandCase{"top:on", WindowCommand{K::topOn}},
                      CommandCase{"top:off", WindowCommand{K::topOff}},
                      CommandCase{"refocus", WindowCommand{K::refocus}},
                      CommandCase{"drag", WindowCommand{K::drag}},
                      CommandCase{"resize:n", WindowCommand{K::resize, E::north}},
                      CommandCase{"resize:s", WindowCommand{K::resize, E::south}},
                      CommandCase{"resize:e", WindowCommand{K::resize, E::east}},
                      CommandCase{"resize:w", WindowCommand{K::resize, E::west}},
                      CommandCase{"resize:ne", WindowCommand{K::resize, E::northEast}},
                      CommandCase{"resize:nw", WindowCommand{K::resize, E::northWest}},
                      CommandCase{"resize:se", WindowCommand{K::resize, E::southEast}},
                      CommandCase{"resize:sw", WindowCommand{K::resize, E::southWest}}));

// "resize:nes" begins with the valid "resize:ne", so a parser that matched prefixes would let it
// through. "resize:en" shows that the vertical letter must come first, and the "min" rows that
// neither capitals nor spaces around the word are forgiven.
INSTANTIATE_TEST_SUITE_P(
    Ignored, WindowCommandTest,
    ::testing::Values(CommandCase{"Min", std::nullopt}, CommandCase{" min", std::nullopt},
                      CommandCase{"min ", std::nullopt}, CommandCase{"resize:", std::nullopt},
                      CommandCase{"resize:x", std::nullopt}, CommandCase{"resize:en", std::nullopt},
                      CommandCase{"resize:nes", std::nullopt}, CommandCase{"top", std::nullopt},
                      CommandCase{"", std::nullopt}));

}  // namespace
}  // namespace corvane::shell
