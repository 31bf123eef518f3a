#include "platform/npm_shim.h"

#include <algorithm>

namespace corvane::platform {

namespace {

// The text npm's cmd-shim writes for a package command whose script starts with
// "#!/usr/bin/env node", up to the script path and after it.
constexpr std::string_view shimHead =
    "@ECHO off\r\n"
    "GOTO start\r\n"
    ":find_dp0\r\n"
    "SET dp0=%~dp0\r\n"
    "EXIT /b\r\n"
    ":start\r\n"
    "SETLOCAL\r\n"
    "CALL :find_dp0\r\n"
    "\r\n"
    "IF EXIST \"%dp0%\\node.exe\" (\r\n"
    "  SET \"_prog=%dp0%\\node.exe\"\r\n"
    ") ELSE (\r\n"
    "  SET \"_prog=node\"\r\n"
    "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n"
    ")\r\n"
    "\r\n"
    "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  \"%dp0%\\";
constexpr std::string_view shimTail = "\" %*\r\n";

// A script path character that means the same to cmd.exe inside double quotes as to a file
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

}  // namespace

std::optional<std::string> npmShimScript(std::string_view shimText) {
  if (shimText.size() > npmShimMostBytes) return std::nullopt;
  if (shimText.size() < shimHead.size() + shimTail.size()) return std::nullopt;
  if (!shimText.starts_with(shimHead) || !shimText.ends_with(shimTail)) return std::nullopt;
  std::string_view script =
      shimText.substr(shimHead.size(), shimText.size() - shimHead.size() - shimTail.size());
  // The last segment is a file: a path ending in ".." names a folder.
  if (!plainRelativePath(script) || script.ends_with("..")) return std::nullopt;
  return std::string(script);
}

}  // namespace corvane::platform
