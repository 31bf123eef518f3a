/*
 * Runs findCliUrl over a table of argument lists and compares optional results, so finding nothing
 * is an expected outcome of its own and not an error.
 */
#include "window/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::shell {
namespace {

struct CliCase {
  std::vector<std::string_view> args;
  std::optional<std::string> url;
};

class CliUrlTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliUrlTest, TakesTheArgumentAfterTheFirstUrlFlag) {
  EXPECT_EQ(findCliUrl(GetParam().args), GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliUrlTest,
                         ::testing::Values(CliCase{{}, std::nullopt},
                                           CliCase{{"--url", "http://x/"}, "http://x/"},
                                           CliCase{{"a", "--url", "one", "--url", "two"}, "one"},
                                           CliCase{{"--url"}, std::nullopt},
                                           CliCase{{"--url=http://x/"}, std::nullopt},
                                           CliCase{{"--URL", "http://x/"}, std::nullopt},
                                           CliCase{{"--url", "--url"}, "--url"}));

}  // namespace
}  // namespace corvane::shell
