// The operating-system boundary of the server: sockets, processes, environment, paths and error
// texts. This header is the same on every platform and names no platform type; each platform has
// one implementation file, beside socket.cpp, the Socket code they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane::platform {

// Prepares the process once at start: socket library, broken pipes as error values, binary
// standard streams.
void initialize();

// The last error of the calling thread, as the system numbers it (errno, or the socket error on
// Windows), and its text: the system's description followed by " (os error N)".
int lastError();
int lastSocketError();
std::string errorText(int code);

// An owned socket handle; closing happens in the destructor. The socket remembers the receive
// timeout it was given, so that setting the same one again costs no system call.
class Socket {
 public:
  Socket() = default;
  // `receiveTimeout` is the one the handle is known to have already, if any.
  explicit Socket(std::intptr_t handle,
                  std::optional<std::chrono::milliseconds> receiveTimeout = std::nullopt)
      : handle_(handle), receiveTimeout_(receiveTimeout) {}
  ~Socket();
  Socket(Socket&& other) noexcept : handle_(other.handle_), receiveTimeout_(other.receiveTimeout_) {
    other.release();
  }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return handle_ != invalidHandle; }
  std::intptr_t handle() const { return handle_; }
  std::intptr_t release();
  void close();

  // A zero duration removes the limit.
  bool setReceiveTimeout(std::chrono::milliseconds limit);
  bool setSendTimeout(std::chrono::milliseconds limit);
  std::optional<std::chrono::milliseconds> receiveTimeout() const { return receiveTimeout_; }

  // Bytes received (0 at the end of the stream), or nothing on an error or a timeout.
  std::optional<std::size_t> receive(std::span<char> buffer);
  // Bytes accepted by one send call, or nothing on an error; an interrupted call is retried.
  std::optional<std::size_t> send(std::span<const char> data);

  // What has arrived, taken without waiting: some bytes, none yet (bytes 0), the end of the
  // stream, or a failure.
  struct Arrived {
    std::size_t bytes = 0;
    bool ended = false;
    bool failed = false;
  };
  Arrived receiveArrived(std::span<char> buffer);
  // Waits at most `limit` for the socket to be readable; false when it is not by then.
  bool waitReadable(std::chrono::milliseconds limit);

  static constexpr std::intptr_t invalidHandle = -1;

 private:
  std::intptr_t handle_ = invalidHandle;
  std::optional<std::chrono::milliseconds> receiveTimeout_;
};

// Whether the peer has ended the connection (its end of stream or a reset has arrived); bytes it
// sent meanwhile are read and dropped. Never waits.
bool peerHasClosed(Socket& socket);

// Ends both directions of a connection whose handle another thread owns: its blocked and later
// receives see the end of the stream. The handle stays open; its owner still closes it.
void shutDownConnection(std::intptr_t socket);

// Waits on one thread for any of many sockets to be readable: bytes, the end of the stream or an
// error have arrived. Sockets are watched under a key of the caller's choice, which is what a
// wait gives back. watch, forget and wait belong to one thread; wake may be called from any.
class ReadinessWaiter {
 public:
  ReadinessWaiter();
  ~ReadinessWaiter();
  ReadinessWaiter(const ReadinessWaiter&) = delete;
  ReadinessWaiter& operator=(const ReadinessWaiter&) = delete;

  // False when the system could not give what the waiting needs.
  bool valid() const;
  bool watch(const Socket& socket, std::uint64_t key);
  // Called before the socket is closed.
  void forget(const Socket& socket);
  // The keys of the readable sockets, after at most `limit`; fewer or none after a wake.
  std::vector<std::uint64_t> wait(std::chrono::milliseconds limit);
  // Ends the current or the next wait early.
  void wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct ListenResult {
  std::optional<Socket> socket;
  bool addressInUse = false;
  std::string errorText;
};

// A TCP listener on 127.0.0.1:port with the given backlog.
ListenResult listenLoopback(std::uint16_t port, int backlog);
// Waits for the next connection; a receive timeout of the listener never ends the wait. Where the
// system copies the listener's receive timeout to the sockets it accepts (Linux), the connection
// starts with it and knows it, so a listener given the connections' timeout once saves each of
// them the system call that would set it.
std::optional<Socket> accept(Socket& listener);
// The port a bound socket listens on.
std::optional<std::uint16_t> localPort(const Socket& socket);
// Non-blocking connect to 127.0.0.1:port, waiting at most `limit` for it to complete.
std::optional<Socket> connectLoopback(std::uint16_t port, std::chrono::milliseconds limit);

unsigned long processId();
std::optional<std::filesystem::path> executablePath();

// Environment variables as UTF-8; unset or not valid Unicode gives nothing.
std::optional<std::string> environmentVariable(const char* name);

// Paths cross into and out of the server's UTF-8 text here.
std::filesystem::path pathFromUtf8(std::string_view text);
// Sequences that are not valid Unicode become U+FFFD.
std::string pathToUtf8(const std::filesystem::path& path);

// Writes of the server's own files. Each gives 0 or the system's error number (errno, or the
// Windows error code), which errorText turns into text.
enum class FileAccess {
  ownerOnly,   // mode 0600 on POSIX; on Windows the access of the folder (the user's profile)
  asExisting,  // the mode the file at `modelFile` has now, else ownerOnly
};
// Creates or truncates the file, writes all bytes and, with `flushToDisk`, waits until they are
// on the disk. The file is shared with other readers and writers while it is open.
int writeFileBytes(const std::filesystem::path& path, std::string_view bytes, bool flushToDisk,
                   FileAccess access = FileAccess::ownerOnly,
                   const std::filesystem::path& modelFile = {});
// Renames `from` over `to` in one step.
int replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes the latest renames inside the folder last across a crash (POSIX); 0 where not needed.
int flushFolder(const std::filesystem::path& folder);
// Whether the error means that another program has the file open in a way that forbids the
// change (Windows sharing and access errors); never on POSIX.
bool isSharingError(int code);

// The user's temporary folder as the system names it (TMPDIR and its kin, else /tmp; on Windows
// GetTempPath), whether or not it exists now.
std::filesystem::path temporaryFolder();

// Makes sure `folder` exists as a folder of the current user that nobody else can enter,
// creating it and every missing parent (mode 0700 on POSIX). On POSIX a symbolic link or a
// folder of another user is refused with a text that says so, and an own folder open to others
// is closed to them. Windows creates the folders only: the user's temporary folder is already
// private. The failure's text (the system's, for system errors), or nothing.
std::optional<std::string> prepareOwnFolder(const std::filesystem::path& folder);

// The text of a std::error_code by its category: system errors as errorText gives them, C library
// error numbers (std::generic_category) by their own description.
std::string errorText(const std::error_code& error);

// Reads standard input to its end; nothing on a read error or when it holds more than `limit`
// bytes (reading stops at the first byte past the limit).
std::optional<std::string> readStandardInput(std::size_t limit = SIZE_MAX);
// Writes and flushes standard output; false when either fails.
bool writeStandardOutput(std::string_view text);

[[noreturn]] void exitProcess(int status);

// Runs `handler` once, on a thread of its own, when the process is asked to end: SIGTERM, SIGINT
// or SIGHUP on POSIX (the signal then ends the process as it would have), a console's Ctrl+C,
// Ctrl+Break or close on Windows. Children started later keep the default handling. False when
// it cannot be arranged.
bool onTerminationRequest(std::function<void()> handler);

// Where a child's standard stream goes.
struct ChildStream {
  enum class Kind { nullDevice, file, capture };
  Kind kind = Kind::nullDevice;
  std::filesystem::path file;  // for Kind::file, created or emptied
};

// An environment variable a child is given, in place of any it would inherit under that name.
struct EnvironmentSetting {
  std::string name;
  std::string value;
};

struct ChildOptions {
  // A path with a folder is started as it is; a bare name is searched for on the PATH.
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> workingFolder;
  // The child inherits the server's environment less these names, plus addedEnvironment.
  std::vector<std::string> removedEnvironment;
  std::vector<EnvironmentSetting> addedEnvironment;
  ChildStream output;
  ChildStream error;
  // After this long the child is killed; zero waits without limit.
  std::chrono::milliseconds timeLimit{0};
};

struct ChildResult {
  bool started = false;
  std::string startError;  // the system's text when the child could not be started
  bool timedOut = false;
  int exitCode = -1;
  std::string output;  // captured standard output
  std::string error;   // captured standard error
};

// Starts a child with standard input from the null device, waits for it and returns what it did.
ChildResult runChild(const ChildOptions& options);

// Why the system would refuse to start the child for the size of what it is handed (the rules
// of platform/argument_budget.h: on Linux the program's path, arguments and environment; on
// Windows the command line), as a sentence without a final stop; nothing when it fits.
std::optional<std::string> commandLineRefusal(const ChildOptions& options);

// Starts a child without waiting, in `workingFolder` when one is given (else the server's own);
// true when it was started.
bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::optional<std::filesystem::path>& workingFolder = std::nullopt);

// Whether a running process has the given image name (ASCII case-insensitive): on Windows the
// task list is asked; elsewhere the process table is scanned for the executable or argv[0] name.
bool isImageRunning(std::string_view imageName);

// Whether a process with this id runs now (one that exists but may not be signalled counts).
bool processRunning(std::uint64_t pid);

// Hands a link or path to the desktop's opener; true when the opener was started. The caller has
// already refused targets with quotes, percent signs or control characters.
bool openWithDesktop(const std::string& target);

// The file name of the program `name`: the name itself, with ".exe" on Windows.
std::filesystem::path programFileName(std::string_view name);

// Whether this is the Windows implementation.
bool isWindows();

}  // namespace corvane::platform
