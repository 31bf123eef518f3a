#include "platform/npm_shim.h"

#include <algorithm>

namespace corvane::platform {

namespace {

// The text npm's cmd-shim writes for a package command, up to the target's path and after it:
// every shim starts by finding its folder; one for a script starting "#!/usr/bin/env node" then
// picks node, and one for a file without "#!" runs the file itself.
constexpr std::string_view commonHead =
    "@ECHO off\r\n"
    "GOTO start\r\n"
    ":find_dp0\r\n"
    "SET dp0=%~dp0\r\n"
    "EXIT /b\r\n"
    ":start\r\n"
    "SETLOCAL\r\n"
    "CALL :find_dp0\r\n";
constexpr std::string_view nodeHead =
    "\r\n"
    "IF EXIST \"%dp0%\\node.exe\" (\r\n"
    "  SET \"_prog=%dp0%\\node.exe\"\r\n"
    ") ELSE (\r\n"
    "  SET \"_prog=node\"\r\n"
    "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n"
    ")\r\n"
    "\r\n"
    "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  \"%dp0%\\";
constexpr std::string_view nodeTail = "\" %*\r\n";
constexpr std::string_view programHead = "\"%dp0%\\";
constexpr std::string_view programTail = "\"   %*\r\n";

// A path character that means the same to cmd.exe inside double quotes as to a file
// system: printable ASCII without quotes, variable and escape characters, drive colons or
// forward slashes (cmd-shim writes '\').
bool plainPathCharacter(char c) {
  constexpr std::string_view special = "\"%!^&|<>:/*?";
  return c >= ' ' && c < 0x7f && special.find(c) == std::string_view::npos;
}

// A relative path of non-empty segments, none of them only dots but ".." (a shim in
// node_modules\.bin points up to its package).
bool plainRelativePath(std::string_view path) {
  if (path.empty() || !std::all_of(path.begin(), path.end(), plainPathCharacter)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = std::min(path.find('\\', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment.front() == ' ' || segment.back() == ' ') return false;
    if (segment.find_first_not_of('.') == std::string_view::npos && segment != "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// The path between `head` and `tail` of a text, when it is a plain relative path to a file.
std::optional<std::string> pathBetween(std::string_view text, std::string_view head,
                                       std::string_view tail) {
  if (text.size() < head.size() + tail.size()) return std::nullopt;
  if (!text.starts_with(head) || !text.ends_with(tail)) return std::nullopt;
  std::string_view path = text.substr(head.size(), text.size() - head.size() - tail.size());
  // The last segment is a file: a path ending in ".." names a folder.
  if (!plainRelativePath(path) || path.ends_with("..")) return std::nullopt;
  return std::string(path);
}

}  // namespace

std::optional<NpmShimTarget> npmShimTarget(std::string_view shimText) {
  if (shimText.size() > npmShimMostBytes || !shimText.starts_with(commonHead)) return std::nullopt;
  std::string_view rest = shimText.substr(commonHead.size());
  if (std::optional<std::string> script = pathBetween(rest, nodeHead, nodeTail)) {
    return NpmShimTarget{*script, true};
  }
  // cmd.exe would open anything but a program by its file type (a ".js" with Windows Script Host).
  std::optional<std::string> program = pathBetween(rest, programHead, programTail);
  if (program && program->ends_with(".exe")) return NpmShimTarget{*program, false};
  return std::nullopt;
}

}  // namespace corvane::platform
