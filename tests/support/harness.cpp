/*
 * Starts the server or another program as a child process and talks to it over loopback sockets,
 * with helpers for folders, files, waiting and environment around that. startServer() hands the
 * configuration over on standard input and waits for the output line that names the port, and
 * request() opens a fresh connection to that port for each exchange. ServerProcess, EventStream
 * and RecordingListener collect incoming data on a thread of their own, under a mutex, while the
 * test waits for it or copies it out. Their destructors end and join that thread before the
 * members it uses go away.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace corvane::test {

namespace {

// The process id keeps parallel test processes apart, the counter keeps calls within one process
// apart, and the random number keeps a name clear of leftovers from an earlier process with the
// same id.
std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  return std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(device());
}

// A connected loopback socket, or -1; a receive buffer size above 0 makes its buffer small.
int tryConnect(std::uint16_t port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The size is set before connect(), since the receive window is first announced during the
  // handshake.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectTo(std::uint16_t port) {
  int fd = tryConnect(port);
  if (fd < 0) throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the test program. A partial send is continued from the first unsent byte.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early (refusals); what it sent still counts
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Splits at whitespace and knows no quoting, so a path with a space in it comes out as two words.
std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Under Wine the environment changes reach the Windows side through the launcher
// (wine_launcher.cpp), because Wine sets USERPROFILE, APPDATA, LOCALAPPDATA, TEMP, TMP and PATH
// itself. TMPDIR becomes the Windows TEMP and TMP; Wine's own TMPDIR stays, since Wine finds its
// running wineserver there. PATH lists are separated by ';' on Windows.
void addWindowsChanges(std::map<std::string, std::string>& environment,
                       const std::map<std::string, std::optional<std::string>>& changes) {
  // Both markers are erased first, so one inherited from the surrounding environment cannot stand
  // beside the opposite one. A value for HOME ends as CORVANE_WINE_SET_HOME, and no value as an
  // empty CORVANE_WINE_UNSET_HOME.
  auto put = [&](const std::string& name, const std::optional<std::string>& value) {
    environment.erase("CORVANE_WINE_SET_" + name);
    environment.erase("CORVANE_WINE_UNSET_" + name);
    if (value) {
      environment["CORVANE_WINE_SET_" + name] = *value;
    } else {
      environment["CORVANE_WINE_UNSET_" + name] = "";
    }
  };
  for (const auto& [name, value] : changes) {
    if (name == "TMPDIR") {
      put("TEMP", value);
      put("TMP", value);
    } else if (name == "PATH" && value) {
      // "/a:/b" becomes "/a;/b". Each colon is taken as a separator, so the list must not hold
      // drive letters.
      std::string list = *value;
      std::replace(list.begin(), list.end(), ':', ';');
      put(name, list);
    } else {
      put(name, value);
    }
  }
}

}  // namespace

TempDir::TempDir() {
  path_ = std::filesystem::temp_directory_path() / ("corvane-test-" + randomSuffix());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

// Each old value is saved before its variable is changed, with an empty optional for one that was
// not set, so the destructor can tell restoring an empty value from unsetting. The change is seen
// by the whole process and by children started meanwhile.
ScopedEnvironment::ScopedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  for (const auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Unset, empty, "0", "false" and "no" in any letter case mean no. Any other text means yes, even
// "off".
bool ciIsSet() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  std::string text(value);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(text.empty() || text == "0" || text == "false" || text == "no");
}

// Runs the command under script, which gives it a terminal and records the session in the
// typescript. Of the flags, q drops the start and end messages, f flushes after each write so the
// file can be read while the command runs, e passes on the command's exit status, and c introduces
// the command. Input stays open so that a test can type into the terminal. TERM replaces one given
// by the caller.
ServerOptions terminalCommand(const std::string& command,
                              std::map<std::string, std::optional<std::string>> environment,
                              const std::filesystem::path& folder,
                              const std::filesystem::path& typescript) {
  environment["TERM"] = "xterm-256color";
  return ServerOptions{.keepInputOpen = true,
                       .environment = std::move(environment),
                       .workingFolder = folder,
                       .program = scriptProgram,
                       .arguments = {"-qfec", command, typescript.string()}};
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep. The call can overrun the limit by one interval plus the time
// the condition takes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string. pid() relies on this to poll for a file
// that does not exist yet.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

void writeScript(const std::filesystem::path& path, std::string_view body) {
  writeFile(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
}

std::uint16_t unusedPort() {
  // Ports above the usual range of others' servers, spread by process so parallel tests rarely
  // meet; the server itself moves to the next port when one is taken anyway.
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and getsockname() tells which. Closing the socket
    // gives the port up again, so it is a suggestion and not a reservation.
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    std::uint16_t port = ntohs(address.sin_port);
    // The upper bound leaves room above the port for a server that moves on to the next one.
    if (port > 1024 && port < 65000) return port;
  }
}

std::vector<std::string> serverCommand() {
  if (const char* command = std::getenv("CORVANE_SERVER_COMMAND"); command && *command) {
    return splitWords(command);
  }
  return {CORVANE_SERVER_BINARY};
}

bool serverIsWindowsBuild() {
  auto command = serverCommand();
  // The last word decides, so a launcher in front of the server does not hide the .exe. The test
  // for empty covers a command variable that holds only spaces.
  return !command.empty() && command.back().ends_with(".exe");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// One compiler family announces sanitizers through these macros, the other through __has_feature.
// The latter is called in a nested #if, because a preprocessor without it could not parse the
// call.
#define CORVANE_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_SANITIZED_BUILD 1
#endif
#endif

bool buildIsSanitized() {
#ifdef CORVANE_SANITIZED_BUILD
  return true;
#else
  return false;
#endif
}

// Looks for the library one level below /usr/lib, where the folders named after a machine type
// are. A speed of 60 gives FAKETIME "+0 x60": the clock starts at the present time and runs sixty
// times as fast. An empty result means the clock cannot be changed here, and the caller has to do
// without.
std::optional<std::map<std::string, std::optional<std::string>>> fastClockEnvironment(int speed) {
#ifdef CORVANE_SANITIZED_BUILD
  // A sanitizer's runtime has to come first, before any preloaded library.
  (void)speed;
  return std::nullopt;
#else
  if (serverIsWindowsBuild()) return std::nullopt;
  std::error_code error;
  for (const auto& folder : std::filesystem::directory_iterator("/usr/lib", error)) {
    std::filesystem::path library = folder.path() / "faketime" / "libfaketimeMT.so.1";
    if (!std::filesystem::exists(library, error)) continue;
    return std::map<std::string, std::optional<std::string>>{
        {"LD_PRELOAD", library.string()}, {"FAKETIME", "+0 x" + std::to_string(speed)}};
  }
  return std::nullopt;
#endif
}

// Looks beside the second word of the server command: for "wine /b/start.exe server.exe" the
// helper is /b/name. A command of one word has no such place and gives an empty path.
std::filesystem::path wineHelper(std::string_view name) {
  std::vector<std::string> command = serverCommand();
  if (command.size() < 2) return {};
  return std::filesystem::path(command[1]).parent_path() / name;
}

ServerProcess::ServerProcess(const ServerOptions& options) {
  int inputPipe[2], outputPipe[2];
  // Close-on-exec keeps these ends out of other children. One that inherited a write end would
  // hold the pipe open, and its reader would not see the end. The copies made by dup2() in the
  // child do not carry the flag.
  if (::pipe2(inputPipe, O_CLOEXEC) != 0 || ::pipe2(outputPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> argv = serverCommand();
  // options.arguments take effect only together with options.program; the server's own command is
  // used as it is.
  if (options.program) {
    argv = {options.program->string()};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  }
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    environment[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  // Only the server goes through the launcher's variables. Another program gets the changes
  // directly, even while the server under test is a Windows build.
  if (!options.program && serverIsWindowsBuild()) {
    addWindowsChanges(environment, options.environment);
    windowsPidFile_ =
        std::filesystem::temp_directory_path() / ("corvane-wine-pid-" + randomSuffix());
    environment["CORVANE_WINE_PID_FILE"] = windowsPidFile_.string();
  } else {
    for (const auto& [name, value] : options.environment) {
      if (value) {
        environment[name] = *value;
      } else {
        environment.erase(name);
      }
    }
  }
  std::vector<std::string> envTexts;
  for (const auto& [name, value] : environment) envTexts.push_back(name + "=" + value);
  // These arrays point into argv and envTexts, which must not change from here until execve(). The
  // null at the end of each marks where it stops.
  std::vector<char*> argvPointers, envPointers;
  for (auto& a : argv) argvPointers.push_back(a.data());
  argvPointers.push_back(nullptr);
  for (auto& e : envTexts) envPointers.push_back(e.data());
  envPointers.push_back(nullptr);

  // All strings and arrays are ready before the fork. Other threads may hold the allocator's lock
  // at that moment, so the child makes only system calls until execve().
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(inputPipe[0], 0);
    ::dup2(outputPipe[1], 1);
    // The program then starts with descriptor 1 closed, not with an output that nobody reads.
    if (options.closeOutput) ::close(1);
    ::setpgid(0, 0);
    // The child has just become the leader of its own process group, so that the destructor can
    // signal its descendants as well. execve() does not search PATH, and a relative program path
    // counts from the working folder because chdir() comes first. Exit status 126 means the folder
    // could not be entered, 127 that the program could not be started.
    if (options.workingFolder && ::chdir(options.workingFolder->c_str()) != 0) _exit(126);
    ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
    _exit(127);
  }
  ::close(inputPipe[0]);
  ::close(outputPipe[1]);
  // The child's ends had to be closed in the parent: as long as it held the output's write end
  // itself, the reader would wait forever for the end.
  input_ = inputPipe[1];
  if (options.closeOutput) {
    ::close(outputPipe[0]);
  } else {
    // The reader starts before the input is written. Otherwise a child that fills its output pipe
    // while the parent is still writing would leave both waiting for each other.
    reader_ = std::thread([this, fd = outputPipe[0]] { readOutput(fd); });
  }
  if (!options.input.empty()) {
    std::string_view rest = options.input;
    while (!rest.empty()) {
      ssize_t n = ::write(input_, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (!options.keepInputOpen) closeInput();
}

// The group is signalled first and then the process itself, in case the child has not reached
// setpgid() yet. running() reaps a process that has ended, so no signal goes to an id that may
// already belong to another. Joining the reader comes after the kill, since it returns only when
// the output has ended.
ServerProcess::~ServerProcess() {
  if (running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    waitForExit(10s);
  }
  closeInput();
  if (reader_.joinable()) reader_.join();
  if (!windowsPidFile_.empty()) {
    std::error_code error;
    std::filesystem::remove(windowsPidFile_, error);
    std::filesystem::remove(windowsPidFile_.string() + ".part", error);
  }
}

pid_t ServerProcess::pid() const {
  if (windowsPidFile_.empty()) return pid_;
  // The launcher writes the file as soon as it has started the server.
  std::string text;
  waitUntil([&] { return !(text = readFile(windowsPidFile_)).empty(); }, 10s);
  // Check for -1 before signalling: kill() takes that as every process it may reach.
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

void ServerProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  // The mark makes a second call do nothing; the destructor calls this again after the constructor
  // or a test has closed the input.
  input_ = -1;
}

// Reads may cut lines anywhere: "ab\ncd" followed by "e\n" gives the lines "ab" and "cde". Text
// after the last newline stays in partial_ and does not show up in lines(). The lock is taken only
// after read() has returned, so a quiet program does not block the other methods.
void ServerProcess::readOutput(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard hold(mutex_);
    partial_.append(buffer, static_cast<std::size_t>(n));
    for (auto lf = partial_.find('\n'); lf != std::string::npos; lf = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, lf));
      partial_.erase(0, lf + 1);
    }
    changed_.notify_all();
  }
  {
    std::lock_guard hold(mutex_);
    outputEnded_ = true;
  }
  changed_.notify_all();
  ::close(fd);
}

// taken_ moves past each line examined, whether it matches or not, and keeps its place between
// calls. Lines must therefore be awaited in the order they are printed: after "a" and "b", waiting
// for "b" and then for "a" runs into the limit. lines() is not affected and still returns them
// all.
std::optional<std::string> ServerProcess::waitForLine(std::string_view needle,
                                                      std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(hold, limit, [&] {
    for (; taken_ < lines_.size(); ++taken_) {
      if (lines_[taken_].find(needle) != std::string::npos) {
        found = lines_[taken_++];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> ServerProcess::lines() const {
  std::lock_guard hold(mutex_);
  return lines_;
}

bool ServerProcess::running() {
  // The status is kept because waitpid() reports it only once.
  if (status_) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    // A signal is shown the way shells do it: SIGKILL, number 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Polls until the process is reaped. At the limit the result is empty and the process goes on
// running; ending it is left to the destructor.
std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds limit) {
  waitUntil([this] { return !running(); }, limit, 5ms);
  if (status_ && reader_.joinable()) {
    // The last lines may still be in the pipe: let the reader reach its end first.
    std::unique_lock hold(mutex_);
    // This wait has its own bound, since a descendant that inherited the output can hold it open
    // after the program has ended.
    changed_.wait_for(hold, 2s, [this] { return outputEnded_; });
  }
  return status_;
}

StartedServer startServer(const StartOptions& options) {
  StartedServer server;
  server.dir = std::make_unique<TempDir>();
  server.token = options.token;
  server.serverFolder = options.serverDir.value_or(server.dir->path() / "server");
  std::filesystem::create_directories(server.serverDir());
  std::filesystem::create_directories(server.home());
  ServerOptions process;
  std::string dir = server.serverDir().string();
  // The JSON is put together as plain text, so token and folder must not need escaping, and
  // extraConfig is a list of members without outer braces.
  process.input = "{\"token\":\"" + options.token + "\",\"dir\":\"" + dir +
                  "\",\"port\":" + std::to_string(unusedPort()) +
                  (options.extraConfig.empty() ? "" : "," + options.extraConfig) + "}";
  process.environment = {
      {"HOME", server.home().string()},    {"USERPROFILE", server.home().string()},
      {"LOCALAPPDATA", std::nullopt},      {"APPDATA", std::nullopt},
      {"CLAUDE_CONFIG_DIR", std::nullopt}, {"TMPDIR", (server.dir->path() / "tmp").string()}};
  std::filesystem::create_directories(server.dir->path() / "tmp");
  // The caller's variables come last and win over the ones set above.
  for (const auto& [name, value] : options.environment) process.environment[name] = value;
  process.workingFolder = options.workingFolder;
  server.process = std::make_unique<ServerProcess>(process);
  auto line = server.process->waitForLine("\"listening\"", 20s);
  // On this exception the local server object is destroyed, which kills the process and removes
  // its temporary folder.
  if (!line) throw std::runtime_error("the server did not start listening");
  auto colon = line->find("\"port\":");
  // The port is read back because the server may have moved on from the one suggested. The marker
  // is 7 characters long, and stoi() stops at the first character that is not a digit, so
  // "port":8123} gives 8123.
  server.port = static_cast<std::uint16_t>(std::stoi(line->substr(colon + 7)));
  return server;
}

// Collects bytes until the server closes the connection, an error occurs or the limit passes, and
// returns what has arrived in each case. A server that leaves the connection open costs the full
// limit.
std::string exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit) {
  int fd = connectTo(port);
  sendAll(fd, bytes);
  // The request is complete: the end of the stream tells the server nothing more comes.
  ::shutdown(fd, SHUT_WR);
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

// Only the blank line after the head is required. The body is whatever follows, not checked
// against Content-Length and not decoded.
std::optional<Response> parseResponse(std::string_view raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Response response;
  response.head = std::string(raw.substr(0, end + 4));
  response.body = std::string(raw.substr(end + 4));
  std::istringstream lines(std::string(raw.substr(0, end)));
  std::string line;
  std::getline(lines, line);
  if (line.size() < 12) return std::nullopt;
  // In "HTTP/1.1 200 OK" the status starts at character 9, which is why a first line under 12
  // characters is refused above.
  response.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are stored in lower case, so look them up that way. A repeated header keeps its last
    // value here, while head still holds them all.
    response.headers[name] = value;
  }
  return response;
}

Response request(std::uint16_t port, std::string_view method, std::string_view target,
                 const RequestOptions& options) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (options.hostHeader) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (options.token) text += "X-Corvane-Token: " + *options.token + "\r\n";
  for (const auto& [name, value] : options.headers) text += name + ": " + value + "\r\n";
  bool lengthGiven = false;
  for (const auto& header : options.headers) {
    lengthGiven = lengthGiven || strcasecmp(header.first.c_str(), "content-length") == 0;
  }
  // A length given by the caller is left alone, so a test can send one that does not match the
  // body. A POST without a body still says Content-Length: 0.
  if (!lengthGiven && (!options.body.empty() || method == "POST")) {
    text += "Content-Length: " + std::to_string(options.body.size()) + "\r\n";
  }
  text += "\r\n" + options.body;
  // The name is qualified because text is a std::string: an unqualified call would also find
  // std::exchange, which fits these arguments better.
  std::string raw = corvane::test::exchange(port, text);
  auto response = parseResponse(raw);
  if (!response) throw std::runtime_error("no answer to " + std::string(target) + ": " + raw);
  return *response;
}

Response post(const StartedServer& server, std::string_view path, std::string_view json) {
  RequestOptions options;
  options.token = server.token;
  options.body = std::string(json);
  return request(server.port, "POST", path, options);
}

Response get(const StartedServer& server, std::string_view target) {
  RequestOptions options;
  options.token = server.token;
  return request(server.port, "GET", target, options);
}

RawConnection::RawConnection(std::uint16_t port) : fd_(connectTo(port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RecordingListener::RecordingListener(std::string body) : body_(std::move(body)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd_, 16);
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The socket already listens when the thread starts, so the port can be used as soon as the
  // constructor returns.
  thread_ = std::thread([this] { serve(); });
}

RecordingListener::~RecordingListener() {
  ::shutdown(fd_, SHUT_RDWR);  // ends the accept
  // The descriptor is closed only after the join. Closed earlier, its number could be reused while
  // the thread still accepts on it.
  thread_.join();
  ::close(fd_);
}

std::string RecordingListener::received() {
  std::lock_guard hold(mutex_);
  return received_;
}

void RecordingListener::serve() {
  for (;;) {
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    // Each read waits 300 milliseconds at most, so a client that falls silent does not hold up the
    // next one. Connections are served one after another.
    timeval wait{0, 300000};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string request;
    char buffer[4096];
    // Reading stops once the head is complete. Body bytes are recorded only as far as they came in
    // with the same reads.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard hold(mutex_);
      // The request is recorded before the reply is sent, so a client that has its answer can
      // count on finding the request in received().
      received_ += request;
    }
    std::string reply = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                        std::to_string(body_.size()) + "\r\nconnection: close\r\n\r\n" + body_;
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(connection);
  }
}

// The source is left with -1, which its destructor skips, so the descriptor has one owner.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

void RawConnection::send(std::string_view bytes) {
  sendAll(fd_, bytes);
}

bool RawConnection::closedWithin(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout would make poll() wait without end, hence the floor of 0. With no time
    // left it still checks once for what is already there.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) > 0) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      // A reset counts as closed, like an orderly end. Data that arrives meanwhile is read and
      // thrown away.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      continue;
    }
    if (left.count() <= 0) return false;
  }
}

// The caller owns the descriptor and has to close it; -1 means the connection failed. Nothing here
// reads from it, so with a small receive buffer the server's sends soon back up.
int openEventStream(std::uint16_t port, const std::string& token, int receiveBuffer) {
  int fd = tryConnect(port, receiveBuffer);
  if (fd < 0) return -1;
  sendAll(fd, "GET /api/events?t=" + token +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  return fd;
}

EventStream::EventStream(std::uint16_t port, std::string_view target) {
  fd_ = connectTo(port);
  sendAll(fd_, "GET " + std::string(target) +
                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  reader_ = std::thread([this] {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard hold(mutex_);
      // The end of the stream and an error are both recorded as closed. The response head goes
      // into received_ along with the events.
      if (n <= 0) {
        closed_ = true;
        return;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

EventStream::~EventStream() {
  close();
}

// The shutdown wakes the reader out of recv(), and the descriptor is closed only once that thread
// has finished with it. A second call does nothing, and the text received so far can still be
// read.
void EventStream::close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string EventStream::received() const {
  std::lock_guard hold(mutex_);
  return received_;
}

// An event counts only when its blank line has arrived: "data: a\n\ndata: b" gives just "a". The 6
// is the length of "data: ". Further data lines inside one event stay in its text, prefix
// included.
std::vector<std::string> EventStream::events() const {
  std::string text = received();
  std::vector<std::string> events;
  for (std::size_t at = text.find("data: "); at != std::string::npos;
       at = text.find("data: ", at)) {
    auto end = text.find("\n\n", at);
    if (end == std::string::npos) break;
    events.push_back(text.substr(at + 6, end - at - 6));
    at = end;
  }
  return events;
}

// count is the total since the stream was opened, not the number of new events, and more than that
// also satisfies it.
bool EventStream::waitForEvents(std::size_t count, std::chrono::milliseconds limit) {
  return waitUntil([&] { return events().size() >= count; }, limit);
}

// Searches everything received so far, so text that came before the call succeeds at once.
bool EventStream::waitForText(std::string_view needle, std::chrono::milliseconds limit) {
  return waitUntil([&] { return received().find(needle) != std::string::npos; }, limit);
}

bool EventStream::closed() const {
  std::lock_guard hold(mutex_);
  return closed_;
}

}  // namespace corvane::test
