// Reopening a terminal chat: its agent's interactive command (agents/agent.h: openCommand) in a
// new terminal window started in the chat's folder, or, where no terminal can be opened, the
// line a person types to do the same.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// What the system offers to open a terminal with.
struct TerminalHost {
  bool windows = false;   // the Windows console, opened by cmd.exe's "start"
  bool display = false;   // elsewhere, a graphical session (DISPLAY or WAYLAND_DISPLAY set)
  std::string preferred;  // the person's own terminal ($TERMINAL), when set
  // Whether a program of this name is found on PATH.
  std::function<bool(std::string_view)> installed;
};

// A terminal program and its arguments, the command to run in it last.
struct TerminalLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

// A terminal program and the option after which the rest of its arguments are the command to run.
struct TerminalProgram {
  std::string_view name;
  std::string_view runOption;
};
// The terminals tried after $TERMINAL (which is given "-e"), in order: Debian's choice first.
inline constexpr TerminalProgram knownTerminals[] = {
    {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"},
    {"xfce4-terminal", "-x"},      {"xterm", "-e"},
};

// Whether a command may be handed to a terminal (and shown to a person) word by word as it is:
// not empty, each word of ASCII letters, digits and "._-:/\" only.
bool isPlainCommand(const std::vector<std::string>& command);

// The terminal that runs `command`: on Windows `cmd.exe /c start "" cmd.exe /k COMMAND`; else,
// with a display, the first installed of $TERMINAL and knownTerminals. Nothing without a display,
// without an installed terminal, or for a command that is not plain.
std::optional<TerminalLaunch> terminalLaunch(const std::vector<std::string>& command,
                                             const TerminalHost& host);

// The line a person types in a terminal to run `command` in `folder` (none: where they are):
// `cd 'FOLDER' && COMMAND` with POSIX quoting, `cd /d "FOLDER" && COMMAND` on Windows.
std::string commandLineToType(const std::vector<std::string>& command, std::string_view folder,
                              bool windows);

// This system's TerminalHost, from its environment and PATH.
TerminalHost currentTerminalHost();

// Opens a terminal running `command` in `folder` when one can be found; true when it started.
bool openInTerminal(const std::vector<std::string>& command,
                    const std::optional<std::filesystem::path>& folder);

}  // namespace corvane
