#define WIN32_LEAN_AND_MEAN
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <memory>
#include <mutex>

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
  return FileHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

bool writeAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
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
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return win32::utf8FromWide(value);
    }
    value.resize(length);  // the size asked for, terminator included
  }
}

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win32::utf8FromWide(wide[i]));
  LocalFree(wide);
  return arguments;
}

std::filesystem::path ownExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

bool connectLoopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  if (!startWinsock()) return false;
  SocketCloser socket{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (socket.socket == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  if (ioctlsocket(socket.socket, FIONBIO, &nonBlocking) != 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  // Windows reports a refused connection through the exception set, not the write set.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket.socket, &writable);
  FD_SET(socket.socket, &failed);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval limit{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
  if (select(0, nullptr, &writable, &failed, &limit) <= 0) return false;
  if (!FD_ISSET(socket.socket, &writable)) return false;
  int pending = 0;
  int length = sizeof pending;
  if (getsockopt(socket.socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) !=
      0)
    return false;
  return pending == 0;
}

bool replaceFile(const std::filesystem::path& target, std::string_view bytes) {
  auto temporary = target;
  temporary += L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  {
    auto file = openFile(temporary, 0, CREATE_ALWAYS);
    if (!file) return false;
    if (!writeAll(file.get(), bytes) || !FlushFileBuffers(file.get())) {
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
  return writeAll(file.get(), bytes) && SetEndOfFile(file.get()) && FlushFileBuffers(file.get());
}

}  // namespace corvane::shell::os
