/*
 * Implements the operating-system seam with Win32 and Winsock, converting between the system's
 * UTF-16 and the core's UTF-8 at the edges. Socket calls start Winsock on first use, then share
 * one absolute deadline across connecting, sending and receiving, with select doing the waiting.
 * File replacement moves a finished temporary over the target and falls back to rewriting the
 * target in place. The lean define keeps windows.h from pulling in the older winsock.h, which
 * clashes with winsock2.h.
 */
#define WIN32_LEAN_AND_MEAN
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "os/os.h"
#include "os/win32_text.h"

namespace corvane::shell::os {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

FileHandle openFile(const std::filesystem::path& path, DWORD share, DWORD disposition) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, which isn't null; mapping it to null lets
  // callers test with `!file`, and unique_ptr skips the closer for null.
  return FileHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

bool writeAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so the bytes go out in pieces of at most 1 MiB: 2.5 MiB
    // takes at least three calls.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

struct SocketCloser {
  SOCKET socket;
  ~SocketCloser() {
    if (socket != INVALID_SOCKET) closesocket(socket);
  }
};

bool startWinsock() {
  static std::once_flag once;
  static bool started = false;
  // Runs once even when several threads arrive together; later calls return the remembered result,
  // so a failed start isn't tried again.
  std::call_once(once, [] {
    WSADATA data{};
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

}  // namespace

std::optional<std::string> environmentValue(const char* name) {
  const std::wstring wideName = win32::wideFromUtf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty variable and a missing one both return length 0. Clearing the error first keeps a
    // stale ERROR_ENVVAR_NOT_FOUND from making an empty value look unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success the length excludes the terminator, so it is below the buffer size. A
    // 300-character value first returns 301, the buffer grows to 301, and the second call returns
    // 300. Looping also covers a value that grows between the calls.
    if (length < value.size()) {
      value.resize(length);
      return win32::utf8FromWide(value);
    }
    value.resize(length);  // the size asked for, terminator included
  }
}

// Splits the process's wide command line and starts at index 1 to leave out the program name; if
// splitting fails the list is empty.
std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win32::utf8FromWide(wide[i]));
  // The array and its strings are one block owned by the caller, freed only after each string has
  // been converted.
  LocalFree(wide);
  return arguments;
}

std::filesystem::path ownExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A path that doesn't fit is cut off and the returned length equals the buffer size, so only a
    // smaller length proves the path is whole.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    // The buffer doubles from MAX_PATH, 260, up to 33280; if even that is too small the result is
    // an empty path.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

namespace {

timeval timeUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  auto micros = std::max<std::chrono::microseconds::rep>(left.count(), 0);
  // Splits the time into whole seconds and the rest: 2.5 s is 2500000 microseconds, giving 2 and
  // 500000. A passed deadline gives zero, which makes select return at once.
  return timeval{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
}

// Waits until the socket can be read (or written) or the deadline passes. Windows reports a
// refused connection through the exception set, not the write set.
bool waitFor(SOCKET socket, bool write, std::chrono::steady_clock::time_point deadline) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval limit = timeUntil(deadline);
  // Windows ignores the first argument. The sets and the limit are rebuilt on each call because
  // select overwrites the sets with its result.
  if (select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &limit) <= 0)
    return false;
  // select also counts a socket found only in the failed set, so a positive return alone doesn't
  // mean ready.
  return FD_ISSET(socket, &ready) != 0;
}

// A non-blocking socket connected to 127.0.0.1:port by the deadline, or INVALID_SOCKET.
SOCKET connectBy(std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  if (!startWinsock()) return INVALID_SOCKET;
  SocketCloser socket{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (socket.socket == INVALID_SOCKET) return INVALID_SOCKET;
  // Must be set before connect, which would otherwise block for the system's own time instead of
  // stopping at the deadline.
  u_long nonBlocking = 1;
  if (ioctlsocket(socket.socket, FIONBIO, &nonBlocking) != 0) return INVALID_SOCKET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK || !waitFor(socket.socket, true, deadline))
      return INVALID_SOCKET;
    int pending = 0;
    int length = sizeof pending;
    if (getsockopt(socket.socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending),
                   &length) != 0 ||
        pending != 0)
      return INVALID_SOCKET;
  }
  // Empties the guard so that its destructor leaves the socket open for the caller, who must close
  // it.
  return std::exchange(socket.socket, INVALID_SOCKET);
}

}  // namespace

bool connectLoopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  // The deadline is fixed here, and the guard closes the connection as soon as the result is
  // known.
  SocketCloser socket{connectBy(port, std::chrono::steady_clock::now() + timeout)};
  return socket.socket != INVALID_SOCKET;
}

std::optional<std::string> exchangeLoopback(std::uint16_t port, std::string_view request,
                                            std::chrono::milliseconds timeout,
                                            std::size_t answerLimit) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SocketCloser socket{connectBy(port, deadline)};
  if (socket.socket == INVALID_SOCKET) return std::nullopt;
  while (!request.empty()) {
    if (!waitFor(socket.socket, true, deadline)) return std::nullopt;
    // send takes an int length, so a larger request goes out in pieces of at most 1 MiB.
    const int chunk = static_cast<int>(std::min<std::size_t>(request.size(), 1 << 20));
    const int sent = ::send(socket.socket, request.data(), chunk, 0);
    // Readiness can be gone by the time of the call; waiting again is right, and the deadline
    // still bounds the loop.
    if (sent == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (sent <= 0) return std::nullopt;
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    if (!waitFor(socket.socket, false, deadline)) return std::nullopt;
    const int got = ::recv(socket.socket, buffer, sizeof buffer, 0);
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (got < 0) return std::nullopt;
    // Zero means the peer has closed in an orderly way, the only case in which the collected
    // answer is returned.
    if (got == 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(got));
    if (answer.size() > answerLimit) return std::nullopt;
  }
}

bool replaceFile(const std::filesystem::path& target, std::string_view bytes) {
  auto temporary = target;
  temporary += L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  {
    // Share mode 0 keeps others from opening the temporary while it is written; the block ends
    // before the move so that the handle is closed by then.
    auto file = openFile(temporary, 0, CREATE_ALWAYS);
    if (!file) return false;
    if (!writeAll(file.get(), bytes) || !FlushFileBuffers(file.get())) {
      // Closed first, because a file still open without delete sharing can't be deleted.
      file.reset();
      DeleteFileW(temporary.c_str());
      return false;
    }
  }
  if (MoveFileExW(temporary.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  DeleteFileW(temporary.c_str());
  // Another process holds the file open without delete sharing (an editor, a virus scanner):
  // rewriting it in place keeps the save.
  auto file = openFile(target, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
  if (!file) return false;
  // SetEndOfFile cuts what is left of longer old content: 300 new bytes over 500 old ones leave a
  // file of 300.
  return writeAll(file.get(), bytes) && SetEndOfFile(file.get()) && FlushFileBuffers(file.get());
}

}  // namespace corvane::shell::os
