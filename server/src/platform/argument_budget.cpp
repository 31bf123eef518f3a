/*
 * Works out whether a program's arguments and environment fit what the system accepts, before it
 * is started. linuxArgumentBudget turns the stack limit and page size into two limits, and
 * overArgumentBudget measures the strings against both; the Windows check needs only a character
 * count.
 */
#include "platform/argument_budget.h"

#include <algorithm>

namespace corvane::platform {

namespace {

// The kernel's floor (ARG_MAX: 32 pages of 4 KiB), its ceiling (three quarters of the 8 MiB
// default stack), and the longest single string in pages (MAX_ARG_STRLEN).
constexpr std::size_t linuxFloorBytes = 128 * 1024;
constexpr std::size_t linuxCeilingBytes = 6 * 1024 * 1024;
constexpr std::size_t linuxSinglePages = 32;

}  // namespace

ArgumentBudget linuxArgumentBudget(std::optional<std::uint64_t> stackLimit, std::size_t pageSize) {
  // A quarter of the stack limit, held between floor and ceiling: 8 MiB gives 2 MiB, 256 KiB gives
  // 64 KiB and is raised to 128 KiB, and no limit gives the 6 MiB ceiling.
  std::uint64_t quarter = stackLimit ? *stackLimit / 4 : linuxCeilingBytes;
  std::size_t total = static_cast<std::size_t>(std::max<std::uint64_t>(
      std::min<std::uint64_t>(quarter, linuxCeilingBytes), linuxFloorBytes));
  return {total, linuxSinglePages * pageSize};
}

std::optional<std::string> overArgumentBudget(const ArgumentBudget& budget,
                                              std::size_t programBytes,
                                              std::span<const std::string> arguments,
                                              std::span<const std::string> environment) {
  std::size_t longest = 0;
  // The program's path is counted apart from the arguments, which hold argv[0] as a string of its
  // own; each + 1 is a terminating null.
  std::size_t strings = programBytes + 1;
  for (const std::string& argument : arguments) {
    longest = std::max(longest, argument.size() + 1);
    strings += argument.size() + 1;
  }
  std::size_t environmentBytes = 0;
  for (const std::string& entry : environment) {
    longest = std::max(longest, entry.size() + 1);
    environmentBytes += entry.size() + 1;
  }
  // An empty argument list still counts as one pointer.
  std::size_t pointers =
      (std::max<std::size_t>(arguments.size(), 1) + environment.size()) * sizeof(void*);
  // Checked before the total, so that one oversized string, from the arguments or the environment,
  // is reported as such.
  if (longest > budget.single) {
    return "one argument would be " + std::to_string(longest - 1) +
           " bytes long, more than the system's limit of " + std::to_string(budget.single - 1) +
           " bytes for one argument";
  }
  std::size_t needed = strings + environmentBytes + pointers + argumentBudgetMargin;
  if (needed > budget.total) {
    return "the command would take " + std::to_string(needed) + " bytes with the environment (" +
           std::to_string(environmentBytes) + " of them), more than the system's limit of " +
           std::to_string(budget.total) + " bytes";
  }
  return std::nullopt;
}

std::optional<std::string> overWindowsCommandLine(std::size_t characters) {
  // The terminator takes one place: 32,766 characters still fit, 32,767 do not.
  if (characters + 1 <= windowsCommandLineLimit) return std::nullopt;
  return "the command line would be " + std::to_string(characters) +
         " characters long, more than Windows' limit of " + std::to_string(windowsCommandLineLimit);
}

}  // namespace corvane::platform
