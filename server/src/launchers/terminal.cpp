/*
 * Turns an agent's command into a new terminal window, or into a line to type by hand.
 * openInTerminal gathers the environment into a TerminalHost, terminalLaunch picks a program and
 * its arguments, asking about the system only through that value, and the result is started
 * detached. Command words are passed on unquoted, which is why terminalLaunch first refuses a
 * command that isPlainCommand does not accept.
 */
#include "launchers/terminal.h"

#include <algorithm>

#include "platform/platform.h"

namespace corvane {

namespace {

bool isPlainWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._-:/\\").find(c) != std::string_view::npos;
}

TerminalLaunch launchIn(std::filesystem::path program, std::vector<std::string> before,
                        const std::vector<std::string>& command) {
  before.insert(before.end(), command.begin(), command.end());
  return {std::move(program), std::move(before)};
}

// Inside single quotes a POSIX shell takes every character literally except the quote itself, so
// each one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string posixQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Whether `name` (a bare name looked up on PATH, or a path) names an executable file.
bool isInstalled(std::string_view name) {
  auto executable = [](const std::filesystem::path& path) {
    std::error_code error;
    // With the error_code overload a missing path gives a status that is not a regular file,
    // instead of an exception.
    std::filesystem::file_status status = std::filesystem::status(path, error);
    using std::filesystem::perms;
    return std::filesystem::is_regular_file(status) &&
           (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
               perms::none;
  };
  std::filesystem::path path = platform::pathFromUtf8(name);
  if (path.has_parent_path()) return executable(path);
  std::string folders = platform::environmentVariable("PATH").value_or("");
  std::size_t start = 0;
  while (start <= folders.size()) {
    // Without a further colon the end is the string's size, so the last folder is tried too:
    // "/bin:/usr/bin" gives 0 to 4, then 5 to 13, and start 14 ends the loop.
    std::size_t end = std::min(folders.find(':', start), folders.size());
    if (end > start &&
        executable(platform::pathFromUtf8(folders.substr(start, end - start)) / path)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool isPlainCommand(const std::vector<std::string>& command) {
  return !command.empty() &&
         std::all_of(command.begin(), command.end(), [](const std::string& word) {
           return !word.empty() && std::all_of(word.begin(), word.end(), isPlainWordChar);
         });
}

std::optional<TerminalLaunch> terminalLaunch(const std::vector<std::string>& command,
                                             const TerminalHost& host) {
  if (!isPlainCommand(command)) return std::nullopt;
  // start reads a quoted first argument as the window's title, so the empty one fills that place;
  // /k keeps the window open after the command ends.
  if (host.windows) return launchIn("cmd.exe", {"/c", "start", "", "cmd.exe", "/k"}, command);
  if (!host.display) return std::nullopt;
  if (!host.preferred.empty() && host.installed(host.preferred)) {
    return launchIn(platform::pathFromUtf8(host.preferred), {"-e"}, command);
  }
  for (const TerminalProgram& terminal : knownTerminals) {
    if (host.installed(terminal.name)) {
      return launchIn(platform::pathFromUtf8(terminal.name), {std::string(terminal.runOption)},
                      command);
    }
  }
  return std::nullopt;
}

std::string commandLineToType(const std::vector<std::string>& command, std::string_view folder,
                              bool windows) {
  std::string line;
  if (!folder.empty()) {
    line = windows ? "cd /d \"" + std::string(folder) + "\" && "
                   : "cd " + posixQuoted(folder) + " && ";
  }
  // Only the folder is quoted above; the words are joined as they are, so they keep their
  // boundaries only if isPlainCommand holds for them.
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) line += ' ';
    line += command[i];
  }
  return line;
}

TerminalHost currentTerminalHost() {
  TerminalHost host;
  host.windows = platform::isWindows();
  auto isSet = [](const char* name) {
    return !platform::environmentVariable(name).value_or("").empty();
  };
  host.display = isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
  host.preferred = platform::environmentVariable("TERMINAL").value_or("");
  host.installed = isInstalled;
  return host;
}

bool openInTerminal(const std::vector<std::string>& command,
                    const std::optional<std::filesystem::path>& folder) {
  std::optional<TerminalLaunch> launch = terminalLaunch(command, currentTerminalHost());
  return launch && platform::startDetached(launch->program, launch->arguments, folder);
}

}  // namespace corvane
