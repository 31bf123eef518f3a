// The operating-system seam of the portable shell core: the few calls that differ between POSIX
// and Windows. Text in and out is UTF-8; paths are std::filesystem paths (wide on Windows).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell::os {

// The variable's value as UTF-8; none when it is unset.
std::optional<std::string> environmentValue(const char* name);

// The program's own arguments as UTF-8, without the program name. `argc`/`argv` are main's; on
// Windows the wide command line is read instead, so no character is lost to the code page.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The full path of the running executable; empty when the system does not say.
std::filesystem::path ownExecutable();

// True when something accepts a TCP connection on 127.0.0.1:`port` within `timeout`; the
// connection is closed at once and nothing is sent.
bool connectLoopback(std::uint16_t port, std::chrono::milliseconds timeout);

// Sends `request` to 127.0.0.1:`port` and reads the answer until the peer closes, all within
// `timeout`; none on any failure, at the timeout, or when the answer grows past `answerLimit`.
std::optional<std::string> exchangeLoopback(std::uint16_t port, std::string_view request,
                                            std::chrono::milliseconds timeout,
                                            std::size_t answerLimit);

// Replaces `target` with `bytes` so that a reader sees either the old or the whole new content.
// Where the system refuses to replace a file another process holds open, the bytes are written
// into the file in place instead, so the save is not lost. False on any failure.
bool replaceFile(const std::filesystem::path& target, std::string_view bytes);

// A path from UTF-8 text (std::filesystem would read narrow text in the ANSI code page on
// Windows).
inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace corvane::shell::os
