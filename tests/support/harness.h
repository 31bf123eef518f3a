// Test harness for black-box tests: temporary folders, bounded waits, the real server started as
// a child process, and raw HTTP over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::test {

using namespace std::chrono_literals;

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Environment changes of the test process itself (a value sets, nothing unsets), undone when it
// goes out of scope.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& changes);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Whether CI is set: CI holds anything but nothing, "0", "false" or "no". A test that cannot
// run here (no CLI, no script(1)) fails then instead of skipping.
bool ciIsSet();

// script(1), which runs a command as a person types it in a terminal.
inline const std::filesystem::path scriptProgram{"/usr/bin/script"};
#define CORVANE_REQUIRE_SCRIPT()                                                             \
  do {                                                                                       \
    if (!std::filesystem::exists(::corvane::test::scriptProgram)) {                          \
      if (::corvane::test::ciIsSet()) GTEST_FAIL() << "CI is set, and script(1) is missing"; \
      GTEST_SKIP() << "/usr/bin/script (util-linux) is not installed";                       \
    }                                                                                        \
  } while (0)

// Polls `condition` until it holds or `limit` passes; true when it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval = 10ms);

void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFile(const std::filesystem::path& path);
// A shell script made executable.
void writeScript(const std::filesystem::path& path, std::string_view body);

// A port that nothing listened on a moment ago.
std::uint16_t unusedPort();

// The server's command: CORVANE_SERVER_COMMAND (words separated by spaces, for example a Wine
// launcher and the .exe), else the native binary this test was built with.
std::vector<std::string> serverCommand();
// True when the server runs under Wine; tests of Linux-only mappings skip then.
bool serverIsWindowsBuild();
// Whether the tests and the programs they start were built with a sanitizer, whose shadow memory
// and slower code come on top of what a program itself needs.
bool buildIsSanitized();

// The environment that runs a native server on a clock `speed` times as fast as the system's, its
// sleeps and timed waits shortened to match (libfaketime, Debian's faketime), so that rules about
// minutes are seen in seconds; nothing when libfaketime is missing, the server is a Windows build
// or the build has a sanitizer.
std::optional<std::map<std::string, std::optional<std::string>>> fastClockEnvironment(int speed);
// A Windows helper program of the tests, built beside the Wine launcher (the second word of the
// server's command); empty when the command has no such word.
std::filesystem::path wineHelper(std::string_view name);

struct ServerOptions {
  std::string input;  // written on standard input, which is then closed
  bool keepInputOpen = false;
  bool closeOutput = false;  // the server starts with its standard output already broken
  // Environment changes for the child: a value sets, nothing unsets.
  std::map<std::string, std::optional<std::string>> environment;
  std::optional<std::filesystem::path> workingFolder;
  std::optional<std::filesystem::path> program;  // another binary than serverCommand()
  std::vector<std::string> arguments;            // of that binary
};

// The options that run a shell `command` under script(1) in `folder` as in a terminal (TERM
// set, standard input kept open), what it shows written to `typescript`.
ServerOptions terminalCommand(const std::string& command,
                              std::map<std::string, std::optional<std::string>> environment,
                              const std::filesystem::path& folder,
                              const std::filesystem::path& typescript = "/dev/null");

class ServerProcess {
 public:
  explicit ServerProcess(const ServerOptions& options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The next standard output line (after those already taken) containing `needle`.
  std::optional<std::string> waitForLine(std::string_view needle,
                                         std::chrono::milliseconds limit = 10s);
  std::vector<std::string> lines() const;
  // The exit status once the process has ended within `limit`.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);
  bool running();
  void closeInput();
  // The server's own process id, as live.json reports it: under Wine the Windows one.
  pid_t pid() const;

 private:
  void readOutput(int fd);

  pid_t pid_ = -1;
  std::filesystem::path windowsPidFile_;  // under Wine: where the launcher writes the Windows pid
  int input_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
  std::string partial_;
  bool outputEnded_ = false;
  std::thread reader_;
};

// A started server with a token, a server folder and a fake home, listening.
struct StartedServer {
  std::unique_ptr<TempDir> dir;
  std::string token;
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
  std::filesystem::path serverFolder;  // the configured "dir"
  std::filesystem::path serverDir() const { return serverFolder; }
  std::filesystem::path home() const { return dir->path() / "home"; }
};

struct StartOptions {
  std::string token = "test-token-0123456789abcdef";
  std::string extraConfig;  // more members of the launch configuration, e.g. "\"version\":2"
  std::map<std::string, std::optional<std::string>> environment;
  std::optional<std::filesystem::path> workingFolder;
  // Another server folder than "server" inside the test's folder (created when missing).
  std::optional<std::filesystem::path> serverDir;
};

// Starts the server with {"token","dir","port"} and HOME/USERPROFILE pointing into its folder.
StartedServer startServer(const StartOptions& options = {});

// A test suite whose tests share one started server (a default StartedServer).
class SharedServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<StartedServer>(startServer()); }
  static void TearDownTestSuite() { server_.reset(); }
  static StartedServer& server() { return *server_; }

 private:
  static inline std::unique_ptr<StartedServer> server_;
};

struct Response {
  int status = 0;
  std::string head;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

// Sends raw bytes and returns everything received until the server closes (or `limit`).
std::string exchange(std::uint16_t port, std::string_view bytes,
                     std::chrono::milliseconds limit = 10s);
std::optional<Response> parseResponse(std::string_view raw);

struct RequestOptions {
  std::optional<std::string> token;  // sent as x-corvane-token
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hostHeader = true;
};
Response request(std::uint16_t port, std::string_view method, std::string_view target,
                 const RequestOptions& options = {});
// POST with a JSON body and the token.
Response post(const StartedServer& server, std::string_view path, std::string_view json);
Response get(const StartedServer& server, std::string_view target);

// A listener on 127.0.0.1 that is not the server (another program on the port a stale live.json
// names): it keeps every request head (and what came with it) and answers each request with the
// same 200 answer, `body` as JSON.
class RecordingListener {
 public:
  explicit RecordingListener(std::string body);
  ~RecordingListener();
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;
  std::uint16_t port() const { return port_; }
  std::string received();

 private:
  void serve();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string body_;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// A plain loopback connection that a test drives byte by byte, closed with the object.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);  // throws when the connect fails
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  void send(std::string_view bytes);
  // True when the server closes the connection (end of stream or reset) within `limit`; bytes it
  // sends before are skipped.
  bool closedWithin(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

// A raw event-stream connection (its descriptor, or -1) that the caller reads itself, or never
// reads, like a stalled client; a receive buffer size above 0 makes the socket's buffer small.
int openEventStream(std::uint16_t port, const std::string& token, int receiveBuffer = 0);

// An open event stream; bytes are collected in the background.
class EventStream {
 public:
  EventStream(std::uint16_t port, std::string_view target);
  ~EventStream();
  std::string received() const;
  // The state events ("data: ..." frames) received so far, without framing.
  std::vector<std::string> events() const;
  bool waitForEvents(std::size_t count, std::chrono::milliseconds limit = 5s);
  bool waitForText(std::string_view needle, std::chrono::milliseconds limit = 5s);
  bool closed() const;
  void close();

 private:
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::string received_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace corvane::test
