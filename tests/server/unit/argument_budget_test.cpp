/*
 * Checks the arithmetic that decides whether a command fits the system's limits, first on plain
 * numbers and then through checkResume. linuxArgumentBudget turns a stack limit and a page size
 * into a total and a limit for one string, and overArgumentBudget holds a program, its arguments
 * and its environment against both. overWindowsCommandLine needs just a length. The two checks
 * answer nullopt when the command fits and a sentence for the user when it does not. The
 * checkResume tests depend on this process's own stack limit and environment.
 */
#include "platform/argument_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "service/resume_runner.h"

namespace corvane {
namespace {

using platform::ArgumentBudget;

constexpr std::uint64_t mib = 1024 * 1024;

TEST(ArgumentBudget, LinuxTakesAQuarterOfTheStackBetween128KiBAnd6MiB) {
  struct Case {
    std::optional<std::uint64_t> stack;
    std::size_t page;
    ArgumentBudget expected;
  };
  // An 8 MiB stack gives 2 MiB. No limit, or 64 MiB (a quarter is 16), ends at the upper bound of
  // 6 MiB; 256 KiB (a quarter is 64 KiB) and 0 are raised to 128 KiB. The limit for one string
  // follows the page alone: 32 * 4096 is 128 KiB, 32 * 65536 is 2 MiB.
  for (const Case& c :
       {Case{8 * mib, 4096, {2 * mib, 128 * 1024}}, Case{std::nullopt, 4096, {6 * mib, 128 * 1024}},
        Case{64 * mib, 4096, {6 * mib, 128 * 1024}},
        Case{256 * 1024, 4096, {128 * 1024, 128 * 1024}}, Case{0, 4096, {128 * 1024, 128 * 1024}},
        Case{8 * mib, 65536, {2 * mib, 2 * mib}}}) {
    ArgumentBudget budget = platform::linuxArgumentBudget(c.stack, c.page);
    EXPECT_EQ(budget.total, c.expected.total) << c.stack.value_or(0);
    EXPECT_EQ(budget.single, c.expected.single) << c.page;
  }
}

// Every string counts with its terminator and its pointer, the program's path with its
// terminator, and the margin on top: one byte more than the budget is refused.
TEST(ArgumentBudget, CountsStringsTerminatorsPointersAndTheMargin) {
  std::vector<std::string> arguments{"claude", "--resume", std::string(1000, 'p')};
  std::vector<std::string> environment{"HOME=/h", std::string(500, 'e')};
  std::size_t program = 20;
  // "claude" takes 7 bytes with its terminator, "--resume" 9 and the prompt 1001; the environment
  // takes 8 and 501. The five pointers belong to the three arguments and two entries, none to the
  // program's path.
  std::size_t needed = (program + 1) + (7 + 9 + 1001) + (8 + 501) + 5 * sizeof(void*) +
                       platform::argumentBudgetMargin;
  ArgumentBudget exact{needed, 128 * 1024};
  EXPECT_EQ(platform::overArgumentBudget(exact, program, arguments, environment), std::nullopt);
  ArgumentBudget short1{needed - 1, 128 * 1024};
  std::optional<std::string> refused =
      platform::overArgumentBudget(short1, program, arguments, environment);
  ASSERT_TRUE(refused);
  // The 509 is 8 + 501: the environment's share is told with terminators but without pointers.
  EXPECT_EQ(*refused, "the command would take " + std::to_string(needed) +
                          " bytes with the environment (509 of them), more than the system's "
                          "limit of " +
                          std::to_string(needed - 1) + " bytes");
}

TEST(ArgumentBudget, OneStringMayTakeThirtyTwoPagesWithItsTerminator) {
  ArgumentBudget budget{6 * mib, 128 * 1024};
  std::vector<std::string> none;
  // 131071 characters and the terminator make exactly 131072 bytes, the last length that passes.
  // The total of 6 MiB is far away, so the limit for one string decides here.
  std::vector<std::string> fits{"claude", std::string(128 * 1024 - 1, 'x')};
  EXPECT_EQ(platform::overArgumentBudget(budget, 6, fits, none), std::nullopt);
  std::vector<std::string> over{"claude", std::string(128 * 1024, 'x')};
  EXPECT_EQ(platform::overArgumentBudget(budget, 6, over, none),
            "one argument would be 131072 bytes long, more than the system's limit of 131071 "
            "bytes for one argument");
  // An environment string is held to the same limit.
  std::vector<std::string> bigEntry{"V=" + std::string(128 * 1024, 'x')};
  // The arguments in fits passed above with an empty environment, so the refusal can come from the
  // entry alone.
  EXPECT_TRUE(platform::overArgumentBudget(budget, 6, fits, bigEntry));
}

TEST(ArgumentBudget, WindowsTakes32766CharactersAndItsTerminator) {
  EXPECT_EQ(platform::overWindowsCommandLine(32766), std::nullopt);
  EXPECT_EQ(platform::overWindowsCommandLine(32767),
            "the command line would be 32767 characters long, more than Windows' limit of 32767");
}

// The checks a resume passes before it is accepted, against this process's real limits.
TEST(ResumeCheck, RefusesNulAMissingFolderAndACommandTooLargeForTheSystem) {
  const std::string chat = "0123abcd-4567-89ab-cdef-0123456789ab";
  test::TempDir folder;
  EXPECT_EQ(checkResume(claudeCodeAgent(), {chat, "hello"}, folder.path().string()), std::nullopt);
  EXPECT_EQ(checkResume(claudeCodeAgent(), {chat, "hello"}, ""), std::nullopt);

  // The explicit length of 12 (6 + 1 + 5) keeps the NUL and what follows it; built from the bare
  // literal, the string would end at "before" and be accepted.
  std::optional<ResumeRefusal> nul =
      checkResume(claudeCodeAgent(), {chat, std::string("before\0after", 12)}, "");
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->status, 400);
  EXPECT_NE(nul->text.find("NUL"), std::string::npos);

  std::string gone = (folder.path() / "gone").string();
  std::optional<ResumeRefusal> missing = checkResume(claudeCodeAgent(), {chat, "hello"}, gone);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 409);
  EXPECT_EQ(missing->text, "The chat's folder " + gone +
                               " no longer exists, so Claude Code cannot resume the chat there.");
  // A path that exists but is a plain file is refused with the same status as a missing one.
  test::writeFile(folder.path() / "file", "not a folder");
  EXPECT_EQ(
      checkResume(claudeCodeAgent(), {chat, "hello"}, (folder.path() / "file").string())->status,
      409);

  std::optional<ResumeRefusal> single =
      checkResume(claudeCodeAgent(), {chat, std::string(200000, 'x')}, "");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->status, 413);
  EXPECT_NE(single->text.find("one argument would be 200000 bytes long"), std::string::npos)
      << single->text;
}

TEST(ResumeCheck, TheEnvironmentTakesItsShareOfTheBudget) {
  rlimit stack{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  std::optional<std::uint64_t> limit;
  if (stack.rlim_cur != RLIM_INFINITY) limit = stack.rlim_cur;
  ArgumentBudget budget = platform::linuxArgumentBudget(limit, 4096);
  // Entries of 100 KB each (under the single limit) that leave 60 KB of the budget.
  std::map<std::string, std::optional<std::string>> padding;
  // With an 8 MiB stack the total is 2097152, so (2097152 - 60000) / 100000 gives 20 entries and
  // about 97 KB stay free. The total is at least 128 KiB, so the unsigned subtraction cannot wrap.
  std::size_t count = (budget.total - 60000) / 100000;
  for (std::size_t i = 0; i < count; ++i) {
    padding["CORVANE_TEST_PADDING_" + std::to_string(i)] = std::string(100000 - 30, 'p');
  }
  test::ScopedEnvironment environment(padding);
  const std::string chat = "0123abcd-4567-89ab-cdef-0123456789ab";
  EXPECT_EQ(checkResume(claudeCodeAgent(), {chat, std::string(1000, 'x')}, ""), std::nullopt);
  // 100000 bytes are under the limit for one string, so it is the total, mostly used up by the
  // padding, that refuses.
  std::optional<ResumeRefusal> refused =
      checkResume(claudeCodeAgent(), {chat, std::string(100000, 'x')}, "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_NE(refused->text.find("with the environment"), std::string::npos) << refused->text;
}

}  // namespace
}  // namespace corvane
