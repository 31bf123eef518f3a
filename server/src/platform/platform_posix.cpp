// POSIX implementation of the platform layer, built for every system but Windows.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/argument_budget.h"
#include "platform/platform.h"
#include "platform/socket_calls.h"
#include "util/text.h"
#include "util/threads.h"

// Wraps sockets, files, folders, standard streams and child processes in calls that report failure
// through return values, such as an empty optional, an errno number or a message. Sockets live in
// Socket objects and other descriptors in FdGuard, so an early return closes what was opened.
// System calls that a signal may interrupt are mostly retried on EINTR, so callers seldom see it.
// runChild builds its descriptor plan, argument list and environment first, spawns, then reads the
// captured pipes and reaps the child under one deadline. initialize has to run before output is
// written to a pipe or socket whose reader may be gone, because it is what turns SIGPIPE into an
// ordinary write error.
extern char** environ;

namespace corvane::platform {

namespace {

int fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// Port and address are stored in network byte order. Binding to the loopback address keeps the
// listener unreachable from other machines.
sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Closes a descriptor on scope exit unless released.
struct FdGuard {
  // -1 means that nothing is owned. Descriptor 0 is a valid one, so reset tests for >= 0 rather
  // than for non-zero.
  int value = -1;
  FdGuard() = default;
  explicit FdGuard(int fd) : value(fd) {}
  FdGuard(const FdGuard&) = delete;
  // Closes the descriptor held so far before taking the other's. The self-check matters because
  // reset would otherwise close the very descriptor being moved.
  FdGuard& operator=(FdGuard&& other) noexcept {
    if (this != &other) {
      reset();
      value = other.release();
    }
    return *this;
  }
  ~FdGuard() { reset(); }
  void reset() {
    if (value >= 0) ::close(value);
    value = -1;
  }
  // Hands ownership to the caller and leaves -1 behind, so the destructor does not close the
  // descriptor a second time.
  int release() { return std::exchange(value, -1); }
};

// The environment of the server without the removed and the added variables, then the added
// ones, as spawn wants it.
std::vector<std::string> childEnvironment(const std::vector<std::string>& removed,
                                          const std::vector<EnvironmentSetting>& added) {
  std::vector<std::string> kept;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool drop = std::find(removed.begin(), removed.end(), name) != removed.end() ||
                std::any_of(added.begin(), added.end(), [&](const EnvironmentSetting& setting) {
                  return setting.name == name;
                });
    if (!drop) kept.emplace_back(text);
  }
  for (const EnvironmentSetting& setting : added)
    kept.push_back(setting.name + "=" + setting.value);
  return kept;
}

// Builds the null-terminated pointer array that posix_spawn expects. The pointers borrow from
// `texts`, so that vector must stay alive and unmodified until the spawn call has returned.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& t : texts) result.push_back(t.data());
  result.push_back(nullptr);
  return result;
}

// Reads whatever is available from a pipe into `sink`; false at its end or on an error.
bool drain(int pipe, std::string& sink) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(pipe, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// "/usr/bin/tool" gives "tool", and a text without a slash comes back whole.
std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void initialize() {
  // Writing to a pipe or socket whose reader has gone would otherwise kill the process. With the
  // signal ignored, write fails with EPIPE and writeStandardOutput can return false.
  signal(SIGPIPE, SIG_IGN);
}

int lastError() {
  return errno;
}
int lastSocketError() {
  return errno;
}

// Gives the same shape as the Windows version: code 2 reads "No such file or directory (os error
// 2)". It uses the strerror_r that returns a pointer, which need not point into `buffer`.
std::string errorText(int code) {
  char buffer[256];
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

namespace socket_calls {

void close(std::intptr_t handle) {
  ::close(fd(handle));
}

bool setTimeout(std::intptr_t handle, bool receive, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return setsockopt(fd(handle), SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv) ==
         0;
}

std::ptrdiff_t receive(std::intptr_t handle, std::span<char> buffer) {
  return ::recv(fd(handle), buffer.data(), buffer.size(), 0);
}

std::ptrdiff_t send(std::intptr_t handle, std::span<const char> data) {
  return ::send(fd(handle), data.data(), data.size(), MSG_NOSIGNAL);
}

bool interrupted() {
  return errno == EINTR;
}

bool readable(std::intptr_t handle, std::chrono::milliseconds limit) {
  pollfd p{fd(handle), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::clamp<long long>(limit.count(), 0, INT_MAX))) > 0;
}

}  // namespace socket_calls

// epoll, level-triggered, with an eventfd for the wakes.
struct ReadinessWaiter::State {
  FdGuard poll;
  FdGuard wakes;
  std::vector<epoll_event> events;
};

namespace {
constexpr std::uint64_t wakeKey = UINT64_MAX;
constexpr int eventsPerWait = 256;
}  // namespace

ReadinessWaiter::ReadinessWaiter() : state_(std::make_unique<State>()) {
  state_->poll = FdGuard{::epoll_create1(EPOLL_CLOEXEC)};
  state_->wakes = FdGuard{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  state_->events.resize(eventsPerWait);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = wakeKey;
  if (state_->poll.value < 0 || state_->wakes.value < 0 ||
      ::epoll_ctl(state_->poll.value, EPOLL_CTL_ADD, state_->wakes.value, &event) != 0) {
    state_->poll.reset();
  }
}

ReadinessWaiter::~ReadinessWaiter() = default;

bool ReadinessWaiter::valid() const {
  return state_->poll.value >= 0;
}

bool ReadinessWaiter::watch(const Socket& socket, std::uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = key;
  return ::epoll_ctl(state_->poll.value, EPOLL_CTL_ADD, fd(socket.handle()), &event) == 0;
}

void ReadinessWaiter::forget(const Socket& socket) {
  ::epoll_ctl(state_->poll.value, EPOLL_CTL_DEL, fd(socket.handle()), nullptr);
}

std::vector<std::uint64_t> ReadinessWaiter::wait(std::chrono::milliseconds limit) {
  int n = ::epoll_wait(state_->poll.value, state_->events.data(), eventsPerWait,
                       static_cast<int>(std::clamp<long long>(limit.count(), 0, INT_MAX)));
  std::vector<std::uint64_t> keys;
  for (int i = 0; i < n; ++i) {
    std::uint64_t key = state_->events[static_cast<std::size_t>(i)].data.u64;
    if (key != wakeKey) {
      keys.push_back(key);
      continue;
    }
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t taken = ::read(state_->wakes.value, &count, sizeof count);
  }
  return keys;
}

void ReadinessWaiter::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t given = ::write(state_->wakes.value, &one, sizeof one);
}

bool peerHasClosed(Socket& socket) {
  char dropped[512];
  for (int reads = 0; reads < 64; ++reads) {
    ssize_t n = ::recv(fd(socket.handle()), dropped, sizeof dropped, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;  // still sending: alive
}

// With port 0 the system picks a free port, which localPort can then read from the returned
// socket. On failure `socket` is left unset and errorText says why.
ListenResult listenLoopback(std::uint16_t port, int backlog) {
  ListenResult result;
  FdGuard s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.value < 0) {
    result.errorText = errorText(errno);
    return result;
  }
  // Lets a restarted server bind while old connections linger in TIME_WAIT; Linux still refuses
  // the port while another socket listens on it.
  int on = 1;
  setsockopt(s.value, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopbackAddress(port);
  if (::bind(s.value, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.value, backlog) != 0) {
    // Saved at once, because later library calls may overwrite errno and both fields below need
    // the same value.
    int code = errno;
    result.addressInUse = code == EADDRINUSE;
    result.errorText = errorText(code);
    return result;
  }
  result.socket = Socket(s.release());
  return result;
}

// Ends both directions without closing the descriptor, so a thread blocked in receive on it wakes
// up while the number stays reserved for its owner.
void shutDownConnection(std::intptr_t socket) {
  ::shutdown(fd(socket), SHUT_RDWR);
}

std::optional<Socket> accept(Socket& listener) {
#ifdef __linux__
  // Linux copies the listener's socket options, the receive timeout among them, to the socket
  // that accept gives.
  const std::optional<std::chrono::milliseconds> inherited = listener.receiveTimeout();
#else
  const std::optional<std::chrono::milliseconds> inherited;
#endif
  for (;;) {
    int s = ::accept4(fd(listener.handle()), nullptr, nullptr, SOCK_CLOEXEC);
    // Recording the inherited limit keeps the new Socket in step with the kernel. Without it,
    // setReceiveTimeout could not tell that this limit is already in force.
    if (s >= 0) return Socket(s, inherited);
    // A receive timeout on the listener also bounds the wait in accept: wait again.
    bool timedOut = (errno == EAGAIN || errno == EWOULDBLOCK) && listener.receiveTimeout();
    if (errno != EINTR && !timedOut) return std::nullopt;
  }
}

// Useful after listening on port 0. The port arrives in network byte order and is converted for
// the caller.
std::optional<std::uint16_t> localPort(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd(socket.handle()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

std::optional<Socket> connectLoopback(std::uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking from the start, because a blocking connect would not keep to `limit`.
  FdGuard s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.value < 0) return std::nullopt;
  sockaddr_in address = loopbackAddress(port);
  if (::connect(s.value, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Recomputed on each pass, so a signal that interrupts poll does not restart the full limit.
      // Once the deadline has passed, the wait is clamped to 0 because a negative one would mean
      // forever.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{s.value, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      break;
    }
    // A socket turns writable when the connect ends, whether it succeeded or not. SO_ERROR holds
    // the outcome: 0 for connected, otherwise the error number.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(s.value, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
      return std::nullopt;
    }
  }
  int flags = fcntl(s.value, F_GETFL);
  // Back to blocking mode: receive and send count on the kernel waiting, with the socket timeouts
  // as the bound.
  fcntl(s.value, F_SETFL, flags & ~O_NONBLOCK);
  return Socket(s.release());
}

unsigned long processId() {
  return static_cast<unsigned long>(::getpid());
}

std::optional<std::filesystem::path> executablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

// A value that is not valid UTF-8 is reported as unset, so callers deal with proper text only. A
// variable set to nothing gives an empty string, not an empty optional.
std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !isValidUtf8(value)) return std::nullopt;
  return std::string(value);
}

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(text);
}

std::string pathToUtf8(const std::filesystem::path& path) {
  return sanitizeUtf8(path.native());
}

// Returns 0 or an errno value. The file is truncated and written in place, so a failure midway
// leaves it incomplete. modelFile is read only for its mode, and only with FileAccess::asExisting.
int writeFileBytes(const std::filesystem::path& path, std::string_view bytes, bool flushToDisk,
                   FileAccess access, const std::filesystem::path& modelFile) {
  // Owner-only unless a model says otherwise; this also applies when the model file cannot be
  // examined. The mask below keeps the permission bits and drops the file type, so 0100640 becomes
  // 0640.
  mode_t mode = 0600;
  struct stat model {};
  if (access == FileAccess::asExisting && ::stat(modelFile.c_str(), &model) == 0) {
    mode = model.st_mode & 07777;
  }
  FdGuard file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (file.value < 0) return errno;
  // A file that existed keeps its mode through the open: set it here.
  if (::fchmod(file.value, mode) != 0) return errno;
  while (!bytes.empty()) {
    ssize_t n = ::write(file.value, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // write may take only part of the bytes; the loop goes on with what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flushToDisk && ::fsync(file.value) != 0) return errno;
  // Closed by hand because close can still report a write error, which the guard would drop.
  // release comes first so the guard does not close the number again.
  if (::close(file.release()) != 0) return errno;
  return 0;
}

// rename swaps the name in one step, so a reader sees either the old file or the new one. Both
// paths must lie on the same file system.
int replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A rename is recorded in its folder, so the folder itself needs an fsync before the new name is
// sure to survive a power loss. An empty path, as parent_path gives for a bare file name, means
// the working folder.
int flushFolder(const std::filesystem::path& folder) {
  FdGuard handle{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (handle.value < 0) return errno;
  return ::fsync(handle.value) == 0 ? 0 : errno;
}

// An open file does not block a rename or a write here, so no error code counts as a passing
// conflict.
bool isSharingError(int) {
  return false;
}

std::filesystem::path temporaryFolder() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty is skipped like an unset one.
    if (value && *value) return value;
  }
  return "/tmp";
}

// Returns an empty optional on success and a message on failure. The folder must end up as a real
// directory, owned by the effective user and closed to everyone else.
std::optional<std::string> prepareOwnFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, error)) {
    std::filesystem::create_directories(parent, error);
    if (error) return errorText(error);
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all, error);
  }
  // An existing folder is accepted at this point, and the checks below decide whether it may be
  // used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errorText(errno);
  struct stat info {};
  // lstat looks at the entry itself. stat would follow a symbolic link and describe its target,
  // and the link test below could never match.
  if (::lstat(folder.c_str(), &info) != 0) return errorText(errno);
  std::string name = pathToUtf8(folder);
  if (S_ISLNK(info.st_mode)) return "refused: the folder " + name + " is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return errorText(ENOTDIR);
  if (info.st_uid != ::geteuid()) {
    return "refused: the folder " + name + " belongs to another user";
  }
  // Tightens a folder that grants anything to group or others: 0755 & 077 is 055, so it is set to
  // 0700. One that is already 0700 is left alone.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return errorText(errno);
  return std::nullopt;
}

std::string errorText(const std::error_code& error) {
  return errorText(error.value());
}

std::optional<std::string> readStandardInput(std::size_t limit) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > limit - text.size()) return std::nullopt;
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

bool writeStandardOutput(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends at once, without running exit handlers or static destructors and without flushing stdio
// buffers.
void exitProcess(int status) {
  std::_Exit(status);
}

namespace {
// The write end of the pipe through which a termination signal reaches its handler's thread.
int terminationPipe = -1;

void forwardTerminationSignal(int signal) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signal);
  ssize_t written = ::write(terminationPipe, &byte, 1);
  (void)written;
  errno = saved;
}
}  // namespace

bool onTerminationRequest(std::function<void()> handler) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  terminationPipe = ends[1];
  bool started = startDetachedThread([readEnd = ends[0], handler = std::move(handler)] {
    unsigned char signal = 0;
    ssize_t n = 0;
    do {
      n = ::read(readEnd, &signal, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return;
    handler();
    // The signal's own default action ends the process, as if it had never been caught.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    std::_Exit(128 + signal);
  });
  if (!started) return false;
  // A caught signal goes back to its default in a program that a child starts, so children are
  // unaffected.
  struct sigaction action {};
  action.sa_handler = forwardTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  return true;
}

ChildResult runChild(const ChildOptions& options) {
  ChildResult result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actionsGuard{&actions};

  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  FdGuard outRead, outWrite, errRead, errWrite;
  auto plan = [&](const ChildStream& stream, int target, FdGuard& readEnd, FdGuard& writeEnd) {
    switch (stream.kind) {
      case ChildStream::Kind::nullDevice:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        return true;
      case ChildStream::Kind::file:
        posix_spawn_file_actions_addopen(&actions, target, stream.file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        return true;
      case ChildStream::Kind::capture: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        readEnd.value = ends[0];
        writeEnd.value = ends[1];
        posix_spawn_file_actions_adddup2(&actions, ends[1], target);
        return true;
      }
    }
    return false;
  };
  if (!plan(options.output, STDOUT_FILENO, outRead, outWrite) ||
      !plan(options.error, STDERR_FILENO, errRead, errWrite)) {
    result.startError = errorText(errno);
    return result;
  }
  if (options.workingFolder) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder->c_str());
  }

  std::vector<std::string> argumentTexts{options.program.native()};
  argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
  auto argv = pointers(argumentTexts);
  auto environmentTexts = childEnvironment(options.removedEnvironment, options.addedEnvironment);
  auto envp = pointers(environmentTexts);

  pid_t pid = 0;
  int code =
      options.program.has_parent_path()
          ? posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argv.data(), envp.data())
          : posix_spawnp(&pid, options.program.c_str(), &actions, nullptr, argv.data(),
                         envp.data());
  outWrite.reset();
  errWrite.reset();
  if (code != 0) {
    result.startError = errorText(code);
    return result;
  }
  result.started = true;

  // Read both captured streams together so a chatty child never blocks on a full pipe.
  auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
  for (int end : {outRead.value, errRead.value}) {
    if (end >= 0) fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
  }
  while (outRead.value >= 0 || errRead.value >= 0) {
    pollfd watched[2];
    int count = 0;
    for (int end : {outRead.value, errRead.value}) {
      if (end >= 0) watched[count++] = {end, POLLIN, 0};
    }
    int wait = -1;
    if (options.timeLimit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    int ready = ::poll(watched, static_cast<nfds_t>(count), wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (outRead.value >= 0 && !drain(outRead.value, result.output)) outRead.reset();
    if (errRead.value >= 0 && !drain(errRead.value, result.error)) errRead.reset();
  }

  for (;;) {
    int status = 0;
    int waitFlags = 0;
    if (!result.timedOut && options.timeLimit.count() > 0) waitFlags = WNOHANG;
    pid_t done = ::waitpid(pid, &status, waitFlags);
    if (done < 0 && errno == EINTR) continue;
    if (done == 0) {
      // Streams closed but the child lives on: wait for it within the limit.
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timedOut = true;
        ::kill(pid, SIGKILL);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    if (done == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    break;
  }
  return result;
}

namespace {

ArgumentBudget systemArgumentBudget() {
#ifdef __linux__
  rlimit stack{};
  std::optional<std::uint64_t> limit;
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
    limit = static_cast<std::uint64_t>(stack.rlim_cur);
  }
  long page = ::sysconf(_SC_PAGESIZE);
  return linuxArgumentBudget(limit, page > 0 ? static_cast<std::size_t>(page) : 4096);
#else
  long most = ::sysconf(_SC_ARG_MAX);
  std::size_t total = most > 0 ? static_cast<std::size_t>(most) : 256 * 1024;
  return {total, total};
#endif
}

// The length of the path the system is handed for `program`: a bare name is tried in every PATH
// folder, so the longest of them counts.
std::size_t programPathBytes(const std::filesystem::path& program) {
  const std::string& name = program.native();
  if (program.has_parent_path()) return name.size();
  std::size_t longest = 0;
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    std::size_t end = std::min(folders.find(':'), folders.size());
    longest = std::max(longest, end);
    folders.remove_prefix(std::min(end + 1, folders.size()));
  }
  return longest + 1 + name.size();
}

}  // namespace

std::optional<std::string> commandLineRefusal(const ChildOptions& options) {
  std::vector<std::string> arguments{options.program.native()};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  return overArgumentBudget(systemArgumentBudget(), programPathBytes(options.program), arguments,
                            childEnvironment(options.removedEnvironment, options.addedEnvironment));
}

bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::optional<std::filesystem::path>& workingFolder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (workingFolder) posix_spawn_file_actions_addchdir_np(&actions, workingFolder->c_str());
  std::vector<std::string> argumentTexts{program.native()};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  auto argv = pointers(argumentTexts);
  pid_t pid = 0;
  int code = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return false;
  // Reap the child when it ends so it leaves no zombie behind; nobody waits for its outcome.
  // Without a thread for that (a thread limit), the child still runs and is reaped at exit.
  startDetachedThread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return true;
}

bool processRunning(std::uint64_t pid) {
  // kill treats 0 as the caller's own process group, and a number above INT_MAX could turn
  // negative in the cast and also address a group.
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;
  // Signal 0 delivers nothing and only checks that the target exists. EPERM means that it does but
  // belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Compares base names without regard to ASCII case, so "Tool" matches a process run from
// /usr/bin/tool. False also covers a /proc that cannot be opened.
bool isImageRunning(std::string_view imageName) {
  std::string wanted = asciiLower(imageName);
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  struct DirGuard {
    DIR* d;
    ~DirGuard() { ::closedir(d); }
  } guard{proc};
  while (dirent* entry = ::readdir(proc)) {
    std::string_view name(entry->d_name);
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string base = "/proc/" + std::string(name);
    std::error_code error;
    auto exe = std::filesystem::read_symlink(base + "/exe", error);
    if (!error && asciiLower(baseName(exe.native())) == wanted) return true;
    // The exe link often cannot be read for other users' processes, and for a script it names the
    // interpreter. The first null-terminated argument gives a second chance to match.
    std::ifstream cmdline(base + "/cmdline", std::ios::binary);
    std::string first;
    if (cmdline && std::getline(cmdline, first, '\0') && asciiLower(baseName(first)) == wanted) {
      return true;
    }
  }
  return false;
}

bool openWithDesktop(const std::string& target) {
  return startDetached("xdg-open", {target});
}

std::filesystem::path programFileName(std::string_view name) {
  return pathFromUtf8(name);
}

bool isWindows() {
  return false;
}

}  // namespace corvane::platform
