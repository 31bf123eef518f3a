// Windows implementation of the platform layer, built only for Windows: Winsock 2, CreateProcessW,
// UTF-16 at the boundary.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/argument_budget.h"
#include "platform/npm_shim.h"
#include "platform/platform.h"
#include "platform/socket_calls.h"
#include "util/text.h"
#include "util/threads.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
// Does sockets, files, folders, standard streams and child processes through the Win32 API,
// turning UTF-8 into UTF-16 on the way in and back on the way out. initialize must run before the
// first socket call, since it starts Winsock. Kernel handles are held by Handle and sockets by
// Socket, so early returns release them. Child processes all start through spawn, which takes a
// resolved program path and a finished command line; runChild adds capture threads and a time
// limit, and isImageRunning is built on runChild. Failures come back as Windows error codes,
// messages or empty optionals.
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace corvane::platform {

namespace {

SOCKET sock(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

// Owns a kernel handle; closes it on scope exit unless released.
class Handle {
 public:
  Handle() = default;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, while calls such as OpenProcess give
  // null. Folding both into null lets the bool test cover either kind.
  explicit Handle(HANDLE value) : value_(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : value_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  HANDLE release() { return std::exchange(value_, nullptr); }
  void reset() {
    // release empties the member before the handle is closed, so a later reset or the destructor
    // finds nothing to close.
    if (value_) CloseHandle(release());
  }

 private:
  HANDLE value_ = nullptr;
};

// Converts in two calls: the first measures, the second fills. An empty text returns early because
// MultiByteToWideChar treats a length of 0 as an error. With no flags set, malformed UTF-8 is
// replaced rather than refused.
std::wstring toWide(std::string_view text) {
  if (text.empty()) return {};
  int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

bool isHighSurrogate(wchar_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(wchar_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// A high surrogate must be followed directly by a low one. D83D DE00 passes as one pair, while
// D83D alone or DE00 first makes the text invalid.
bool isValidUtf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      ++i;
    } else if (isHighSurrogate(text[i]) || isLowSurrogate(text[i])) {
      return false;
    }
  }
  return true;
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view text) {
  std::wstring repaired(text);
  for (std::size_t i = 0; i < repaired.size(); ++i) {
    if (isHighSurrogate(repaired[i]) && i + 1 < repaired.size() &&
        isLowSurrogate(repaired[i + 1])) {
      // Skips the second half of a good pair, which would otherwise look unpaired on the next pass
      // and be replaced.
      ++i;
    } else if (isHighSurrogate(repaired[i]) || isLowSurrogate(repaired[i])) {
      repaired[i] = 0xFFFD;
    }
  }
  if (repaired.empty()) return {};
  int size = static_cast<int>(std::min<std::size_t>(repaired.size(), INT_MAX));
  int length = WideCharToMultiByte(CP_UTF8, 0, repaired.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, repaired.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Sockets are never inherited by children, so a started program cannot keep a connection open.
SOCKET newTcpSocket() {
  // socket() makes overlapped sockets by default, but WSASocketW has to be asked for that.
  // Refusing inheritance at creation leaves no moment in which another thread's child could pick
  // the socket up.
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

std::wstring systemFolder() {
  wchar_t buffer[MAX_PATH];
  UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
  // On success the length excludes the terminating null; a buffer that is too small gives the
  // needed size instead. Either failure yields an empty string, which searchIn treats as nothing
  // to search.
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(buffer, length);
}

// Tells an unset variable (empty optional) from one that is set to nothing (empty string).
std::optional<std::wstring> wideEnvironmentVariable(const wchar_t* name) {
  // Cleared first so that an old ERROR_ENVVAR_NOT_FOUND is not taken for the outcome of this call.
  SetLastError(ERROR_SUCCESS);
  DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  // The measured size counts the terminating null, while the length returned by the second call
  // does not. That is why success means length < needed, and the string is then cut to the real
  // length.
  std::wstring value(needed, L'\0');
  DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
  if (length >= needed) return std::nullopt;  // changed in between; treat as unset
  value.resize(length);
  return value;
}

// A file found by SearchPathW in the given folders (a ';'-separated list), ".exe" added to a
// name without extension.
std::optional<std::wstring> searchIn(const std::wstring& folders, const std::wstring& name) {
  // Nothing to search means nothing found; SearchPathW is not left to interpret an empty list.
  if (folders.empty()) return std::nullopt;
  std::wstring found(MAX_PATH, L'\0');
  // The first try has room for MAX_PATH characters. If the path is longer, the returned length is
  // the size needed with its null, and the second try uses exactly that.
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD length = SearchPathW(folders.c_str(), name.c_str(), L".exe",
                               static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0) return std::nullopt;
    if (length < found.size()) {
      found.resize(length);
      return found;
    }
    found.assign(length, L'\0');
  }
  return std::nullopt;
}

// The folders of PATH, in order, without empty entries or the quotes around one.
std::vector<std::wstring> pathFolders() {
  std::vector<std::wstring> folders;
  std::wstring path = wideEnvironmentVariable(L"PATH").value_or(L"");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find(L';', start), path.size());
    std::wstring folder = path.substr(start, end - start);
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (!folder.empty()) folders.push_back(std::move(folder));
    start = end + 1;
  }
  return folders;
}

// A bare program name is looked up in the PATH folders only (never the working folder), then in
// the system folder, where "tasklist" and "cmd.exe" live even when PATH has been stripped. In
// each PATH folder a name without extension may also be a ".cmd" file, the form npm installs
// commands in, after the ".exe".
std::optional<std::wstring> resolveProgram(const std::filesystem::path& program) {
  if (program.has_parent_path()) return program.native();
  bool bare = !program.has_extension();
  for (const std::wstring& folder : pathFolders()) {
    if (auto found = searchIn(folder, program.native())) return found;
    if (bare) {
      if (auto found = searchIn(folder, program.native() + L".cmd")) return found;
    }
  }
  return searchIn(systemFolder(), program.native());
}

// Looks at the extension in lower case, so "RUN.BAT" is recognised too. spawn calls it with the
// path it was given to start.
bool isBatchFile(const std::wstring& path) {
  std::string extension = asciiLower(toUtf8(std::filesystem::path(path).extension().native()));
  return extension == ".bat" || extension == ".cmd";
}

// The start of a file, at most `most` bytes and one more (so that a longer file shows), or
// nothing when it cannot be read.
std::optional<std::string> fileStart(const std::wstring& path, std::size_t most) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string bytes(most + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    DWORD n = 0;
    if (!ReadFile(file.get(), bytes.data() + filled, static_cast<DWORD>(bytes.size() - filled), &n,
                  nullptr)) {
      return std::nullopt;
    }
    if (n == 0) break;
    filled += n;
  }
  bytes.resize(filled);
  return bytes;
}

bool isPlainFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// What CreateProcessW is handed for a program: the file it starts and the arguments that come
// before the caller's ones.
struct Launch {
  std::wstring program;
  std::vector<std::wstring> leading;
};

// How a program is started: found as resolveProgram finds it; an npm command shim becomes what
// it runs, node (node.exe beside the shim, else the one on PATH, as the shim itself chooses) on
// the shim's script or the shim's program, so that the arguments never pass through cmd.exe. Any
// other batch file stays as it is (and is refused when started). Nothing when the program, or the
// node of a shim, is not found.
std::optional<Launch> launchFor(const std::filesystem::path& program) {
  std::optional<std::wstring> resolved = resolveProgram(program);
  if (!resolved) return std::nullopt;
  if (!isBatchFile(*resolved)) return Launch{*resolved, {}};
  std::optional<std::string> text = fileStart(*resolved, npmShimMostBytes);
  std::optional<NpmShimTarget> target = text ? npmShimTarget(*text) : std::nullopt;
  if (!target) return Launch{*resolved, {}};
  std::wstring folder = std::filesystem::path(*resolved).parent_path().native();
  std::wstring path = folder + L"\\" + toWide(target->path);
  if (!target->withNode) return Launch{path, {}};
  std::wstring node = folder + L"\\node.exe";
  if (!isPlainFile(node)) {
    std::optional<std::wstring> onPath;
    for (const std::wstring& pathFolder : pathFolders()) {
      if ((onPath = searchIn(pathFolder, L"node.exe"))) break;
    }
    if (!onPath) return std::nullopt;
    node = *onPath;
  }
  return Launch{node, {path}};
}

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
void appendQuoted(std::wstring& line, std::wstring_view argument) {
  if (!line.empty()) line += L' ';
  // Arguments without blanks or quotes go in as they are, backslashes included. An empty argument
  // must be written as "", or it would vanish from the child's list.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  // Counts backslashes not yet written, because their number in the output depends on what follows
  // them.
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Before a quote, the backslashes are doubled and one more escapes the quote itself: a
      // single backslash and a quote become three backslashes and a quote. Before other characters
      // they stay as they were.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring commandLine(const Launch& launch, const std::vector<std::string>& arguments) {
  std::wstring line;
  appendQuoted(line, launch.program);
  for (const auto& argument : launch.leading) appendQuoted(line, argument);
  for (const auto& argument : arguments) appendQuoted(line, toWide(argument));
  return line;
}

// Compares by character code with case ignored, independent of the user's language. Lengths are
// passed because the views need not end in a null.
bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The server's environment without the removed and the added variables (names compare
// case-insensitively), then the added ones, as a block for CREATE_UNICODE_ENVIRONMENT.
std::wstring childEnvironment(const std::vector<std::string>& removed,
                              const std::vector<EnvironmentSetting>& added) {
  std::vector<std::wstring> removedNames;
  for (const auto& name : removed) removedNames.push_back(toWide(name));
  for (const auto& setting : added) removedNames.push_back(toWide(setting.name));
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings) {
    for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
      std::wstring_view text(entry);
      // Entries such as "=C:=C:\work" keep their leading '=' as part of the name.
      std::wstring_view name = text.substr(0, text.find(L'=', 1));
      bool drop = std::any_of(removedNames.begin(), removedNames.end(),
                              [&](const std::wstring& r) { return sameName(name, r); });
      if (drop) continue;
      block += text;
      block += L'\0';
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& setting : added) {
    block += toWide(setting.name + "=" + setting.value);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The handle is made inheritable because spawn hands it to the child. Sharing for read and write
// lets several openings of NUL exist side by side.
Handle openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Bytes read from a pipe by a thread of their own, so that both captured streams drain at once.
struct Capture {
  std::mutex lock;
  std::condition_variable finished;
  std::string bytes;
  bool done = false;
};

// Takes over the pipe's read end. The thread and the caller share ownership of the Capture, so a
// caller that gives up at its deadline can leave while the thread still appends to valid memory.
std::shared_ptr<Capture> startCapture(Handle pipe) {
  auto capture = std::make_shared<Capture>();
  // Handle cannot be copied, but a shared pointer to it can, so the lambda that captures it stays
  // copyable. The pipe closes when the last copy goes.
  auto pipeHeld = std::make_shared<Handle>(std::move(pipe));
  bool started = startDetachedThread([capture, pipeHeld] {
    const Handle& pipe = *pipeHeld;
    char buffer[65536];
    for (;;) {
      DWORD n = 0;
      // ReadFile fails with a broken pipe once every write end is closed, which is the normal end.
      // The lock is taken only after the read, so a silent child does not keep finishCapture from
      // the lock.
      if (!ReadFile(pipe.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
      std::lock_guard hold(capture->lock);
      capture->bytes.append(buffer, n);
    }
    std::lock_guard hold(capture->lock);
    capture->done = true;
    capture->finished.notify_all();
  });
  // Without a thread to read it (a thread limit), the stream counts as ended and empty.
  if (!started) capture->done = true;
  return capture;
}

// Waits for the capture to end, at most until `deadline` when one is given; true when it ended.
bool finishCapture(Capture& capture, std::optional<std::chrono::steady_clock::time_point> deadline,
                   std::string& sink) {
  std::unique_lock hold(capture.lock);
  // The predicate is tested before waiting, so a capture that has already ended returns at once,
  // and stray wake-ups are ignored. The unlimited branch yields true after its wait.
  bool ended = deadline ? capture.finished.wait_until(hold, *deadline, [&] { return capture.done; })
                        : (capture.finished.wait(hold, [&] { return capture.done; }), true);
  // Copied, not moved: after a timeout the thread may still be appending to `bytes`. The lock held
  // here makes the copy a consistent part of the output.
  sink = capture.bytes;
  return ended;
}

// `process` is empty exactly when the start failed, and startError then holds the reason.
struct Spawned {
  Handle process;
  std::string startError;
};

// Starts `program` with exactly the given handles inherited as its standard streams.
Spawned spawn(const std::wstring& program, const std::wstring& line, HANDLE input, HANDLE output,
              HANDLE error, const std::wstring* environment, const std::wstring* folder) {
  Spawned result;
  if (std::optional<std::string> tooLong = overWindowsCommandLine(line.size())) {
    // CreateProcessW refuses a longer line (and Wine cuts it silently): say so instead.
    result.startError = *tooLong;
    return result;
  }
  if (isBatchFile(program)) {
    // Batch files are run by cmd.exe, whose parsing no argument quoting can make safe.
    result.startError = errorText(ERROR_BAD_EXE_FORMAT);
    return result;
  }
  std::vector<HANDLE> inherited;
  for (HANDLE h : {input, output, error}) {
    if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;

  // Only the listed handles reach the child, even while other threads start children of their own.
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listStorage(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
  bool haveList = listSize > 0 && InitializeProcThreadAttributeList(list, 1, 0, &listSize);
  if (haveList &&
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(list);
    haveList = false;
  }
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (haveList) {
    startup.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::wstring mutableLine = line;
  PROCESS_INFORMATION info{};
  BOOL started =
      CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, !inherited.empty(),
                     flags, environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr,
                     folder ? folder->c_str() : nullptr, &startup.StartupInfo, &info);
  DWORD code = GetLastError();
  if (haveList) DeleteProcThreadAttributeList(list);
  if (!started) {
    result.startError = errorText(static_cast<int>(code));
    return result;
  }
  CloseHandle(info.hThread);
  result.process = Handle(info.hProcess);
  return result;
}

}  // namespace

void initialize() {
  WSADATA data;
  // Asks for Winsock 2.2. Socket calls made before this fail with WSANOTINITIALISED.
  WSAStartup(MAKEWORD(2, 2), &data);
  // The launch configuration and the output lines are bytes, not text with CR LF line ends.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

int lastError() {
  return static_cast<int>(GetLastError());
}
int lastSocketError() {
  return WSAGetLastError();
}

// The system allocates the message, which is why it is freed with LocalFree. System messages end
// in CR LF; trimming that keeps the code on the same line, as in "Access is denied. (os error 5)"
// on an English system.
std::string errorText(int code) {
  wchar_t* message = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message) text = toUtf8(std::wstring_view(message, length));
  if (message) LocalFree(message);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

namespace socket_calls {

void close(std::intptr_t handle) {
  closesocket(sock(handle));
}

bool setTimeout(std::intptr_t handle, bool receive, std::chrono::milliseconds limit) {
  DWORD ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, MAXDWORD));
  return setsockopt(sock(handle), SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO,
                    reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

std::ptrdiff_t receive(std::intptr_t handle, std::span<char> buffer) {
  return ::recv(sock(handle), buffer.data(), static_cast<int>(buffer.size()), 0);
}

std::ptrdiff_t send(std::intptr_t handle, std::span<const char> data) {
  return ::send(sock(handle), data.data(), static_cast<int>(data.size()), 0);
}

bool interrupted() {
  return WSAGetLastError() == WSAEINTR;
}

bool readable(std::intptr_t handle, std::chrono::milliseconds limit) {
  WSAPOLLFD one{sock(handle), POLLRDNORM, 0};
  return WSAPoll(&one, 1, static_cast<INT>(std::clamp<long long>(limit.count(), 0, INT_MAX))) > 0;
}

}  // namespace socket_calls

// WSAPoll over the watched sockets, and a UDP socket connected to itself for the wakes.
struct ReadinessWaiter::State {
  std::vector<WSAPOLLFD> polled;  // the wake socket first
  std::vector<std::uint64_t> keys;
  Socket wakes;
};

ReadinessWaiter::ReadinessWaiter() : state_(std::make_unique<State>()) {
  Socket wakes(static_cast<std::intptr_t>(
      WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!wakes.valid()) return;
  sockaddr_in address = loopbackAddress(0);
  int length = sizeof address;
  SOCKET raw = sock(wakes.handle());
  u_long nonBlocking = 1;
  if (::bind(raw, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(raw, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ioctlsocket(raw, FIONBIO, &nonBlocking) != 0) {
    return;
  }
  state_->polled.push_back(WSAPOLLFD{raw, POLLRDNORM, 0});
  state_->keys.push_back(0);
  state_->wakes = std::move(wakes);
}

ReadinessWaiter::~ReadinessWaiter() = default;

bool ReadinessWaiter::valid() const {
  return state_->wakes.valid();
}

bool ReadinessWaiter::watch(const Socket& socket, std::uint64_t key) {
  state_->polled.push_back(WSAPOLLFD{sock(socket.handle()), POLLRDNORM, 0});
  state_->keys.push_back(key);
  return true;
}

void ReadinessWaiter::forget(const Socket& socket) {
  for (std::size_t i = 1; i < state_->polled.size(); ++i) {
    if (state_->polled[i].fd != sock(socket.handle())) continue;
    state_->polled[i] = state_->polled.back();
    state_->keys[i] = state_->keys.back();
    state_->polled.pop_back();
    state_->keys.pop_back();
    return;
  }
}

std::vector<std::uint64_t> ReadinessWaiter::wait(std::chrono::milliseconds limit) {
  std::vector<std::uint64_t> keys;
  int n = WSAPoll(state_->polled.data(), static_cast<ULONG>(state_->polled.size()),
                  static_cast<INT>(std::clamp<long long>(limit.count(), 0, INT_MAX)));
  if (n <= 0) return keys;
  if (state_->polled[0].revents != 0) {
    char drained[64];
    while (::recv(sock(state_->wakes.handle()), drained, sizeof drained, 0) > 0) {
    }
  }
  for (std::size_t i = 1; i < state_->polled.size(); ++i) {
    if (state_->polled[i].revents != 0) keys.push_back(state_->keys[i]);
  }
  return keys;
}

void ReadinessWaiter::wake() {
  char one = 1;
  ::send(sock(state_->wakes.handle()), &one, 1, 0);
}

bool peerHasClosed(Socket& socket) {
  char dropped[512];
  for (int reads = 0; reads < 64; ++reads) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock(socket.handle()), &readable);
    timeval now{0, 0};
    int ready = ::select(0, &readable, nullptr, nullptr, &now);
    if (ready == 0) return false;
    if (ready < 0) return true;
    // Readable: the peer's bytes, its end of stream, or a reset; this receive does not wait.
    int n = ::recv(sock(socket.handle()), dropped, sizeof dropped, 0);
    if (n <= 0) return true;
  }
  return false;  // still sending: alive
}

ListenResult listenLoopback(std::uint16_t port, int backlog) {
  ListenResult result;
  // Owned from the start, so each failure return below closes the socket.
  Socket s(static_cast<std::intptr_t>(newTcpSocket()));
  if (!s.valid()) {
    result.errorText = errorText(WSAGetLastError());
    return result;
  }
  // Default options, not SO_EXCLUSIVEADDRUSE: an exclusive address stays taken while connections
  // the old listener accepted and closed still wait out their time, so a restarted server would
  // move to the next port. A default socket rebinds at once, and since Windows Server 2003 no
  // other user's socket can bind over it.
  sockaddr_in address = loopbackAddress(port);
  if (::bind(sock(s.handle()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(sock(s.handle()), backlog) != 0) {
    // Read once and kept, because the later calls may change Winsock's last error and both fields
    // must describe the same failure.
    int code = WSAGetLastError();
    result.addressInUse = code == WSAEADDRINUSE;
    result.errorText = errorText(code);
    return result;
  }
  result.socket = std::move(s);
  return result;
}

// Stops both directions but leaves the socket open, so its owner still has to close it. Calls
// waiting on the connection return.
void shutDownConnection(std::intptr_t socket) {
  ::shutdown(sock(socket), SD_BOTH);
}

std::optional<Socket> accept(Socket& listener) {
  for (;;) {
    SOCKET s = ::accept(sock(listener.handle()), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // Clears the inherit flag on the accepted socket, for which newTcpSocket's creation flag was
      // not used. A child that inherited it would keep the connection open after the server closes
      // it.
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      return Socket(static_cast<std::intptr_t>(s));
    }
    // A receive timeout on the listener, should it bound the wait, never ends it.
    int code = WSAGetLastError();
    bool timedOut = code == WSAETIMEDOUT && listener.receiveTimeout();
    if (code != WSAEINTR && !timedOut) return std::nullopt;
  }
}

// Gives the port the system chose when the socket was bound to port 0, converted from network byte
// order.
std::optional<std::uint16_t> localPort(const Socket& socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(sock(socket.handle()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

std::optional<Socket> connectLoopback(std::uint16_t port, std::chrono::milliseconds limit) {
  Socket s(static_cast<std::intptr_t>(newTcpSocket()));
  if (!s.valid()) return std::nullopt;
  SOCKET raw = sock(s.handle());
  u_long nonBlocking = 1;
  // A blocking connect would wait for as long as the system likes; in non-blocking mode select can
  // hold it to `limit`.
  if (ioctlsocket(raw, FIONBIO, &nonBlocking) != 0) return std::nullopt;
  sockaddr_in address = loopbackAddress(port);
  if (::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
    // Negative limits count as 0, a single check without waiting. Otherwise the limit is split:
    // 2500 ms becomes 2 seconds and 500000 microseconds.
    long long ms = std::max<long long>(limit.count(), 0);
    timeval wait{};
    wait.tv_sec = static_cast<long>(ms / 1000);
    wait.tv_usec = static_cast<long>((ms % 1000) * 1000);
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(raw, &writable);
    FD_SET(raw, &failed);
    // Winsock reports a failed connect in the third set and a finished one in the second, so both
    // are watched. Its select ignores the first argument. A result of 0 is the timeout.
    if (::select(0, nullptr, &writable, &failed, &wait) <= 0 || FD_ISSET(raw, &failed)) {
      return std::nullopt;
    }
    int pending = 0;
    int length = sizeof pending;
    if (getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0 ||
        pending != 0) {
      return std::nullopt;
    }
  }
  u_long blocking = 0;
  // Restores blocking mode, which receive, send and their timeouts depend on.
  ioctlsocket(raw, FIONBIO, &blocking);
  return s;
}

unsigned long processId() {
  return static_cast<unsigned long>(GetCurrentProcessId());
}

std::optional<std::filesystem::path> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  // A path that does not fit is cut off and the returned length equals the buffer size, so only a
  // smaller length is a full result. The buffer doubles from 260 up to 33280 characters before the
  // search is given up.
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> environmentVariable(const char* name) {
  auto value = wideEnvironmentVariable(toWide(name).c_str());
  // A value with unpaired surrogates counts as unset, since toUtf8 would quietly change it.
  if (!value || !isValidUtf16(*value)) return std::nullopt;
  return toUtf8(*value);
}

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(toWide(text));
}

// Unpaired surrogates in a file name are replaced, so for such a name the text does not lead back
// to the same file through pathFromUtf8.
std::string pathToUtf8(const std::filesystem::path& path) {
  return toUtf8(path.native());
}

// Returns 0 or a Windows error code. The access mode and model file are ignored, so a new file
// takes its permissions from its folder. CREATE_ALWAYS empties an existing file first, so a failed
// write leaves it incomplete.
int writeFileBytes(const std::filesystem::path& path, std::string_view bytes, bool flushToDisk,
                   FileAccess, const std::filesystem::path&) {
  // Shared for reading, writing and deleting, so that a program holding the file open in
  // either way does not stop the write, and this write does not stop it.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return static_cast<int>(GetLastError());
  while (!bytes.empty()) {
    DWORD n = 0;
    // WriteFile counts in a DWORD, so data beyond MAXDWORD bytes goes out over several passes.
    DWORD offered = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    if (!WriteFile(file.get(), bytes.data(), offered, &n, nullptr)) {
      return static_cast<int>(GetLastError());
    }
    bytes.remove_prefix(n);
  }
  if (flushToDisk && !FlushFileBuffers(file.get())) return static_cast<int>(GetLastError());
  // Closed explicitly so that an error from closing is reported; release keeps the Handle from
  // closing it again.
  if (!CloseHandle(file.release())) return static_cast<int>(GetLastError());
  return 0;
}

int replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target would make the move fail. The
  // write-through flag delays the return until the move has reached the disk.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return static_cast<int>(GetLastError());
}

// Reports success without doing anything; replaceFile already asks for its move to be written
// through.
int flushFolder(const std::filesystem::path&) {
  return 0;
}

// These codes appear when another program holds the file in a conflicting way, so they may pass by
// themselves. ERROR_ACCESS_DENIED can also mean a lasting lack of permission.
bool isSharingError(int code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION;
}

std::filesystem::path temporaryFolder() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  // 0 is a failure, and a length beyond the buffer means the path did not fit. Both fall back to
  // the working folder.
  if (length == 0 || length > MAX_PATH + 1) return L".";
  return std::filesystem::path(std::wstring(buffer, length));
}

// An empty optional means success. Missing parents are created as well, and access rights are
// whatever the new folders inherit.
std::optional<std::string> prepareOwnFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return errorText(error);
  // Something other than a folder may already have the name, so the result is checked rather than
  // assumed.
  if (!std::filesystem::is_directory(folder, error)) return errorText(ERROR_DIRECTORY);
  return std::nullopt;
}

std::string errorText(const std::error_code& error) {
  // Outside the generic category the value is taken to be a Windows error code already and needs
  // no translation.
  if (error.category() != std::generic_category()) return errorText(error.value());
  // A C library error number: the Windows code of the same cause where there is one, so the
  // text is the system's own; otherwise the library's description.
  switch (static_cast<std::errc>(error.value())) {
    case std::errc::no_such_file_or_directory:
      return errorText(ERROR_PATH_NOT_FOUND);
    case std::errc::permission_denied:
      return errorText(ERROR_ACCESS_DENIED);
    case std::errc::file_exists:
      return errorText(ERROR_ALREADY_EXISTS);
    case std::errc::no_space_on_device:
      return errorText(ERROR_DISK_FULL);
    case std::errc::not_a_directory:
      return errorText(ERROR_DIRECTORY);
    case std::errc::filename_too_long:
      return errorText(ERROR_FILENAME_EXCED_RANGE);
    case std::errc::device_or_resource_busy:
      return errorText(ERROR_BUSY);
    case std::errc::read_only_file_system:
      return errorText(ERROR_WRITE_PROTECT);
    default:
      return error.message() + " (os error " + std::to_string(error.value()) + ")";
  }
}

std::optional<std::string> readStandardInput(std::size_t limit) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(input, buffer, sizeof buffer, &n, nullptr)) {
      DWORD code = GetLastError();
      // The writer closing its end of a pipe is the end of the input.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return text;
      return std::nullopt;
    }
    if (n == 0) return text;
    if (n > limit - text.size()) return std::nullopt;
    text.append(buffer, n);
  }
}

bool writeStandardOutput(std::string_view text) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
  // WriteFile keeps no buffer of its own, so a completed write needs no flush.
  while (!text.empty()) {
    DWORD n = 0;
    DWORD offered = static_cast<DWORD>(std::min<std::size_t>(text.size(), MAXDWORD));
    // A write that succeeds but takes no bytes is treated as a failure, since repeating it could
    // loop without end.
    if (!WriteFile(output, text.data(), offered, &n, nullptr) || n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

void exitProcess(int status) {
  // Ends the process at once, without exit handlers, static destructors or DLL detach calls.
  // ExitProcess below is reached only if this call returns.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

namespace {
std::function<void()> terminationHandler;

// Called by the system on a thread of its own; returning FALSE lets the default handler end the
// process after the program's own work.
BOOL WINAPI handleConsoleControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
      event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    static std::once_flag once;
    std::call_once(once, [] { terminationHandler(); });
  }
  return FALSE;
}
}  // namespace

bool onTerminationRequest(std::function<void()> handler) {
  terminationHandler = std::move(handler);
  return SetConsoleCtrlHandler(handleConsoleControl, TRUE) != 0;
}

ChildResult runChild(const ChildOptions& options) {
  ChildResult result;
  std::optional<Launch> launch = launchFor(options.program);
  if (!launch) {
    result.startError = errorText(ERROR_FILE_NOT_FOUND);
    return result;
  }

  Handle input = openNullDevice(GENERIC_READ);
  Handle outWrite, errWrite, outRead, errRead;
  auto plan = [&](const ChildStream& stream, Handle& writeEnd, Handle& readEnd) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    switch (stream.kind) {
      case ChildStream::Kind::nullDevice:
        writeEnd = openNullDevice(GENERIC_WRITE);
        return static_cast<bool>(writeEnd);
      case ChildStream::Kind::file:
        writeEnd = Handle(CreateFileW(stream.file.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        return static_cast<bool>(writeEnd);
      case ChildStream::Kind::capture: {
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &inherit, 0)) return false;
        readEnd = Handle(r);
        writeEnd = Handle(w);
        SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
        return true;
      }
    }
    return false;
  };
  if (!input || !plan(options.output, outWrite, outRead) ||
      !plan(options.error, errWrite, errRead)) {
    result.startError = errorText(lastError());
    return result;
  }

  std::wstring line = commandLine(*launch, options.arguments);
  std::optional<std::wstring> environment;
  if (!options.removedEnvironment.empty() || !options.addedEnvironment.empty()) {
    environment = childEnvironment(options.removedEnvironment, options.addedEnvironment);
  }
  std::optional<std::wstring> folder;
  if (options.workingFolder) folder = options.workingFolder->native();
  Spawned child = spawn(launch->program, line, input.get(), outWrite.get(), errWrite.get(),
                        environment ? &*environment : nullptr, folder ? &*folder : nullptr);
  // The child holds its own copies; the pipes end when the child's copies close.
  input.reset();
  outWrite.reset();
  errWrite.reset();
  if (!child.process) {
    result.startError = child.startError;
    return result;
  }
  result.started = true;

  std::shared_ptr<Capture> outCapture, errCapture;
  if (outRead) outCapture = startCapture(std::move(outRead));
  if (errRead) errCapture = startCapture(std::move(errRead));

  bool limited = options.timeLimit.count() > 0;
  auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
  DWORD wait =
      limited
          ? static_cast<DWORD>(std::clamp<long long>(options.timeLimit.count(), 1, MAXDWORD - 1))
          : INFINITE;
  if (WaitForSingleObject(child.process.get(), wait) != WAIT_OBJECT_0) {
    result.timedOut = true;
    TerminateProcess(child.process.get(), 1);
    WaitForSingleObject(child.process.get(), 5000);
  }
  // After a kill nothing more is awaited; otherwise the streams are read to their end, within
  // the limit (a grandchild may still hold them open).
  std::optional<std::chrono::steady_clock::time_point> streamDeadline;
  if (result.timedOut) {
    streamDeadline = std::chrono::steady_clock::now();
  } else if (limited) {
    streamDeadline = deadline;
  }
  bool ended = true;
  if (outCapture) ended = finishCapture(*outCapture, streamDeadline, result.output) && ended;
  if (errCapture) ended = finishCapture(*errCapture, streamDeadline, result.error) && ended;
  if (!ended) result.timedOut = true;

  DWORD code = 0;
  if (!result.timedOut && GetExitCodeProcess(child.process.get(), &code)) {
    result.exitCode = static_cast<int>(code);
  }
  return result;
}

std::optional<std::string> commandLineRefusal(const ChildOptions& options) {
  // A program that is not found is counted by its name; its run then says that it is missing.
  Launch launch = launchFor(options.program).value_or(Launch{options.program.native(), {}});
  return overWindowsCommandLine(commandLine(launch, options.arguments).size());
}

bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::optional<std::filesystem::path>& workingFolder) {
  std::optional<Launch> launch = launchFor(program);
  if (!launch) return false;
  Handle input = openNullDevice(GENERIC_READ);
  Handle output = openNullDevice(GENERIC_WRITE);
  if (!input || !output) return false;
  std::optional<std::wstring> folder;
  if (workingFolder) folder = workingFolder->native();
  Spawned child = spawn(launch->program, commandLine(*launch, arguments), input.get(), output.get(),
                        output.get(), nullptr, folder ? &*folder : nullptr);
  return static_cast<bool>(child.process);
}

bool processRunning(std::uint64_t pid) {
  // Process ids are 32 bits wide; a larger number would be cut by the cast and could match an
  // unrelated process.
  if (pid == 0 || pid > 0xFFFFFFFFu) return false;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  // Being refused access still proves that the process exists. Other errors are taken to mean that
  // there is none.
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

bool isImageRunning(std::string_view imageName) {
  ChildOptions options;
  options.program = "tasklist";
  // The filter narrows the list to the one image name, and /NH leaves out the column headings.
  options.arguments = {"/FI", "IMAGENAME eq " + std::string(imageName), "/NH"};
  options.output.kind = ChildStream::Kind::capture;
  // A task list that hangs must not hold the caller forever.
  options.timeLimit = std::chrono::seconds(30);
  ChildResult run = runChild(options);
  if (!run.started) return false;
  // The printed text decides, not the exit code: the name has to appear in the output. Both sides
  // are lowered, so ASCII case does not matter.
  return asciiLower(sanitizeUtf8(run.output)).find(asciiLower(imageName)) != std::string::npos;
}

// True means only that the command interpreter was started; whether the target opened is not
// known.
bool openWithDesktop(const std::string& target) {
  std::wstring folder = systemFolder();
  std::wstring interpreter = folder.empty() ? L"cmd.exe" : folder + L"\\cmd.exe";
  auto resolved = resolveProgram(interpreter);
  if (!resolved) return false;
  // The target is one literal argument of "start" inside double quotes; the empty title comes
  // first. The caller has refused quotes, percent signs and control characters.
  std::wstring line = L"cmd.exe /c start \"\" \"" + toWide(target) + L"\"";
  Handle input = openNullDevice(GENERIC_READ);
  Handle output = openNullDevice(GENERIC_WRITE);
  if (!input || !output) return false;
  Spawned child = spawn(*resolved, line, input.get(), output.get(), output.get(), nullptr, nullptr);
  return static_cast<bool>(child.process);
}

std::filesystem::path programFileName(std::string_view name) {
  // The suffix is added without looking at the name: "tool" becomes "tool.exe", and a name that
  // already ends in ".exe" gets a second one.
  return pathFromUtf8(std::string(name) + ".exe");
}

bool isWindows() {
  return true;
}

}  // namespace corvane::platform
