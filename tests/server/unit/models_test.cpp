/*
 * Checks how the model list is obtained: where the script lies, which arguments it gets, and which
 * texts count as a list. The first tests compare plain return values; the last ones run a fake
 * node from a temporary folder, so neither Node nor the real script is needed. Failures come back
 * as an absent value.
 */
#include "endpoints/models.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(ModelsScript, BesideTheServerFolder) {
  // The last folder is swapped for cli, with or without a slash at the end. A bare relative name
  // has no parent to go to, so cli is looked for inside it.
  EXPECT_EQ(modelsScript("/opt/corvane/server"), "/opt/corvane/cli/run-local.mjs");
  EXPECT_EQ(modelsScript("/opt/corvane/server/"), "/opt/corvane/cli/run-local.mjs");
  EXPECT_EQ(modelsScript("server"), "server/cli/run-local.mjs");
  EXPECT_EQ(modelsScript("/"), "/cli/run-local.mjs");
}

TEST(ModelsScript, RefreshIsTheLastArgument) {
  using Arguments = std::vector<std::string>;
  EXPECT_EQ(modelsScriptArguments("/a/cli/run-local.mjs", false),
            (Arguments{"/a/cli/run-local.mjs", "--models", "--json"}));
  EXPECT_EQ(modelsScriptArguments("/a/cli/run-local.mjs", true),
            (Arguments{"/a/cli/run-local.mjs", "--models", "--json", "--refresh"}));
}

struct ListCase {
  const char* name;
  std::string text;
  bool fromCache;
  bool fromScript;
};

class ModelList : public testing::TestWithParam<ListCase> {};

// The cache must hold models; the script may say there are none.
TEST_P(ModelList, AcceptsOnlyArrays) {
  const ListCase& c = GetParam();
  // The empty array is the one case where the two readers differ.
  EXPECT_EQ(modelsFromCache(c.text).has_value(), c.fromCache);
  EXPECT_EQ(modelsFromScriptOutput(c.text).has_value(), c.fromScript);
}

// A newline after the array is accepted, but other text after it or a byte order mark before it is
// not.
INSTANTIATE_TEST_SUITE_P(Cases, ModelList,
                         testing::Values(ListCase{"Models", R"([{"id":"m"}])", true, true},
                                         ListCase{"WithNewline", "[\"m\"]\n", true, true},
                                         ListCase{"EmptyArray", "[]", false, true},
                                         ListCase{"Object", "{}", false, false},
                                         ListCase{"Nothing", "", false, false},
                                         ListCase{"TrailingText", "[1] done", false, false},
                                         ListCase{"ByteOrderMark", "\xEF\xBB\xBF[1]", false, false},
                                         ListCase{"NotJson", "node: not found", false, false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(RunModelsScript, ReadsStandardOutputOnly) {
  test::TempDir dir;
  // Much more on the error stream than a pipe holds, before the list.
  test::writeScript(dir / "node",
                    "head -c 2000000 /dev/zero >&2\nprintf '[\"%s\",\"%s\"]\\n' \"$2\" \"$4\"\n");
  // The script path is the fake node's first argument, so the second and fourth it prints are
  // --models and --refresh. If the error stream were an undrained pipe, the script would block
  // before printing.
  auto list = runModelsScript(dir / "node", dir / "run-local.mjs", true, 10s);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (Json{"--models", "--refresh"}));
}

TEST(RunModelsScript, AScriptPastTheLimitCountsAsFailed) {
  test::TempDir dir;
  // The list is printed in time but does not count, as the script has not ended. With exec the
  // sleep replaces the shell, so no separate child is left holding the output open.
  test::writeScript(dir / "node", "echo '[1]'\nexec sleep 30\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(runModelsScript(dir / "node", dir / "run-local.mjs", false, 300ms));
  // Far above the 300 ms limit to allow for a slow machine, yet below the 30 s sleep, so waiting
  // for the script would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(RunModelsScript, AProgramThatCannotStartGivesNothing) {
  test::TempDir dir;
  EXPECT_FALSE(runModelsScript(dir / "missing-node", dir / "run-local.mjs", false, 10s));
}

}  // namespace
}  // namespace corvane
