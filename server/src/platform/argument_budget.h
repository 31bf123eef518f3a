// How much a started program may receive on its command line, as each system counts it. Linux
// copies the program's path, every argument and every environment string (each with its
// terminating null) and one pointer for each argument and environment string onto the new
// program's stack, within a budget of a quarter of the stack limit (at least 128 KiB, at most
// 6 MiB), and no single string may take more than 32 pages. Windows takes a command line of at
// most 32,767 UTF-16 characters, its terminating null included. A run that would exceed these
// fails with "Argument list too long" (or is cut short, under Wine); the rules here let a caller
// refuse it beforehand with a clear reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::platform {

struct ArgumentBudget {
  std::size_t total = 0;   // bytes of all strings with their terminators, and their pointers
  std::size_t single = 0;  // bytes of one string with its terminator
};

// Linux's budget for a soft stack limit (nothing: unlimited) and a page size.
ArgumentBudget linuxArgumentBudget(std::optional<std::uint64_t> stackLimit, std::size_t pageSize);

// Room kept beyond the counted strings for what the system adds on the way to the program: the
// interpreter and script path of a "#!" script, and a program found on PATH under a longer
// folder than counted.
inline constexpr std::size_t argumentBudgetMargin = 4096;

// Why the strings would not fit the budget, as a sentence without a final stop, or nothing.
// `program` is the path the system is handed; `arguments` include the program's name
// (argv[0]).
std::optional<std::string> overArgumentBudget(const ArgumentBudget& budget,
                                              std::size_t programBytes,
                                              std::span<const std::string> arguments,
                                              std::span<const std::string> environment);

// The longest command line CreateProcessW takes, its terminating null included.
inline constexpr std::size_t windowsCommandLineLimit = 32767;

// Why a Windows command line of this many UTF-16 characters (without its terminator) would not
// be taken, or nothing.
std::optional<std::string> overWindowsCommandLine(std::size_t characters);

}  // namespace corvane::platform
