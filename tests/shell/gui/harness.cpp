/*
 * Runs programs under test in a private X server and observes them from outside. Process starts a
 * program in its own process group, and VirtualDisplay uses it to run Xvfb and learn the display
 * name that the window, pointer and screenshot functions take. PageServer answers HTTP on a
 * loopback port from its own threads and records each requested target under a mutex for the test
 * to read. Most waiting goes through waitUntil, which polls until a limit.
 */
#include "harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "util/proof.h"

namespace corvane::shell::testing {

// The condition is tested before the deadline, so even a limit of zero tests it once;
// Process::running relies on that. A slow condition can overrun the limit.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// All strings and pointer arrays are built before the fork, so the child only makes system calls
// before execve. The arrays point into argv and envText, which must stay unchanged until then.
// execve does not search PATH, so argv[0] has to be a path.
Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env,
                 const std::filesystem::path& output) {
  std::vector<std::string> envText;
  for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier processes that wrote to the same file.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Parent and child both set the group, so it exists whichever of them runs first.
  if (pid_ > 0) ::setpgid(pid_, pid_);
}

// The signal goes to the whole group, so children that stayed in it end too. The process itself is
// then reaped, unless waitExit has already done so.
Process::~Process() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (!status_) ::waitpid(pid_, nullptr, 0);
}

// The status is stored at the first successful waitpid, since a process can be reaped only once;
// later calls return the stored value. An end by signal gives 128 plus its number, so SIGTERM (15)
// gives 143. The result is empty if no end was seen within the limit.
std::optional<int> Process::waitExit(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  waitUntil(
      [&] {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      limit);
  return status_;
}

// Looks once without sleeping, and reaps the process if it has ended.
bool Process::running() {
  return !waitExit(0ms).has_value();
}

// Reaches the process alone, not its group. After reaping, its number may belong to another
// process, so nothing is sent.
void Process::signal(int number) {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

// With -displayfd, Xvfb picks a free display number itself and writes it, with a newline, to the
// inherited pipe end. The name stays empty if that fails, which callers must check.
VirtualDisplay::VirtualDisplay() {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return;
  const std::string fd = std::to_string(pipeFds[1]);
  server_ = std::make_unique<Process>(
      std::vector<std::string>{CORVANE_XVFB, "-displayfd", fd, "-screen", "0", "1280x1024x24",
                               "-nolisten", "tcp", "-noreset"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  ::close(pipeFds[1]);
  std::string number;
  pollfd waiting{pipeFds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&waiting, 1, 200) <= 0) continue;
    char c = 0;
    // The parent's write end is closed by now, so read returns 0 when Xvfb ends early, and the
    // loop stops instead of using up the 20 s.
    if (::read(pipeFds[0], &c, 1) != 1) break;
    if (c == '\n') {
      name_ = ":" + number;
      break;
    }
    number.push_back(c);
  }
  ::close(pipeFds[0]);
}

namespace {

// Xlib's default handler ends the program on an error. A window may vanish between being listed
// and being queried; with this handler the query just reports failure.
int ignoreXError(Display*, XErrorEvent*) {
  return 0;
}

// Checks the children of parent and goes down depth further levels, so a depth of 2 covers three
// levels below the root. Xlib allocates the child list and both hint strings, and each is released
// with XFree.
void collectShellWindows(Display* display, Window parent, int depth,
                         std::vector<WindowSize>& found) {
  Window root = 0, up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) {
    XClassHint hint{};
    if (XGetClassHint(display, children[i], &hint) != 0) {
      XWindowAttributes attributes{};
      if (hint.res_class && std::strcmp(hint.res_class, "CorvaneApp") == 0 &&
          XGetWindowAttributes(display, children[i], &attributes) != 0)
        found.push_back({attributes.width, attributes.height});
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (depth > 0) collectShellWindows(display, children[i], depth - 1, found);
  }
  if (children) XFree(children);
}

// If the program is still running after 30 s the result is false, and the destructor of process
// kills it.
bool runQuietly(const std::vector<std::string>& argv, const std::string& display) {
  Process process(argv, {{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}});
  auto status = process.waitExit(30s);
  return status && *status == 0;
}

}  // namespace

// An empty result can also mean that the display could not be opened.
std::vector<WindowSize> shellWindows(const std::string& display) {
  std::vector<WindowSize> found;
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return found;
  XSetErrorHandler(ignoreXError);
  collectShellWindows(connection, DefaultRootWindow(connection), 2, found);
  XCloseDisplay(connection);
  return found;
}

bool movePointer(const std::string& display, int x, int y) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return false;
  // Screen -1 stands for the one the pointer is on. XSync then waits until the server has handled
  // the event, so it has taken effect before the connection closes.
  XTestFakeMotionEvent(connection, -1, x, y, CurrentTime);
  XSync(connection, False);
  XCloseDisplay(connection);
  return true;
}

// Press and release are separate calls, so a test can move the pointer in between to drag.
bool pressButton(const std::string& display, int button, bool down) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return false;
  XTestFakeButtonEvent(connection, static_cast<unsigned>(button), down ? True : False, CurrentTime);
  XSync(connection, False);
  XCloseDisplay(connection);
  return true;
}

// Pixels are three bytes each, row after row without padding: in a 1280 wide image, (2, 1) starts
// at byte (1280 + 2) * 3 = 3846. The point must lie inside the image.
Rgb Screenshot::at(int x, int y) const {
  const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  return {p[0], p[1], p[2]};
}

// The right and bottom bounds are exclusive and are cut to the image. The tolerance applies to
// each channel alone: 234 with 12 accepts 222 to 246.
int Screenshot::countNear(int x0, int y0, int x1, int y1, Rgb colour, int tolerance) const {
  int count = 0;
  for (int y = y0; y < y1 && y < height; ++y)
    for (int x = x0; x < x1 && x < width; ++x) {
      const auto p = at(x, y);
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance)
        ++count;
    }
  return count;
}

// The raw file has no header, so the size is taken from the Xvfb screen set in VirtualDisplay;
// change both together. A failed or incomplete capture gives an empty rgb.
Screenshot captureScreen(const std::string& display, const std::filesystem::path& scratch) {
  Screenshot shot;
  if (!runQuietly({CORVANE_IMPORT, "-window", "root", "-depth", "8", "rgb:" + scratch.string()},
                  display))
    return shot;
  std::ifstream in(scratch, std::ios::binary);
  shot.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  shot.width = 1280;
  shot.height = 1024;
  if (shot.rgb.size() != 1280u * 1024u * 3u) shot = {};
  return shot;
}

bool saveScreenshotPng(const std::string& display, const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  return runQuietly({CORVANE_IMPORT, "-window", "root", "png:" + file.string()}, display);
}

// The port is left at 0, so the system picks a free one and getsockname reads it back. Listening
// begins before the thread starts, so a client can connect as soon as the constructor returns.
PageServer::PageServer(std::string page, std::optional<std::string> proofToken)
    : page_(std::move(page)), proofToken_(std::move(proofToken)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listenFd_, 16);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The lock is released before the join because acceptLoop needs it to see the flag. Once the
// acceptor has ended nothing adds to connections_, so the loop can join them without the lock.
PageServer::~PageServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listenFd_);
}

std::vector<std::string> PageServer::targets() {
  std::lock_guard lock(mutex_);
  return targets_;
}

void PageServer::acceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // The 100 ms limit lets the loop look at stopping_ again even if nobody connects.
    pollfd waiting{listenFd_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // With a thread for each connection, a client that sends nothing holds up no other.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void PageServer::serve(int fd) {
  // A silent client ends recv after 5 s, so the destructor's join does not wait on it forever.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  const auto firstSpace = request.find(' ');
  // Without any space, firstSpace + 1 wraps to 0 and this search fails as well. For "GET /?t=abc
  // HTTP/1.1" the target is "/?t=abc".
  const auto secondSpace = request.find(' ', firstSpace + 1);
  if (firstSpace != std::string::npos && secondSpace != std::string::npos) {
    const auto target = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    {
      // Recorded before the answer is sent, so a client that has its answer is already in the
      // list.
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    const bool page = target == "/" || target.starts_with("/?");
    constexpr std::string_view proofTarget = "/api/proof?n=";
    // Without a proof token, a proof request gets the 404 answer like other unknown targets.
    const bool proof = proofToken_ && target.starts_with(proofTarget);
    const std::string body =
        proof
            ? "{\"proof\":\"" + serverProof(*proofToken_, target.substr(proofTarget.size())) + "\"}"
        : page ? page_
               : "not found";
    const std::string answer =
        std::string(page || proof ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
        "\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
        std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
    std::string_view rest = answer;
    // send may take only part of the answer. MSG_NOSIGNAL turns a closed connection into an error
    // instead of a SIGPIPE that would end the test program.
    while (!rest.empty()) {
      const auto sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  ::close(fd);
}

// Process passes on only the variables it is given, so the shell sees nothing of the tester's own
// environment, and its home, cache and data folders all lie under root.
std::map<std::string, std::string> shellEnvironment(const std::string& display,
                                                    const std::filesystem::path& root) {
  std::map<std::string, std::string> env{
      {"DISPLAY", display},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "home/.config").string()},
      {"XDG_CACHE_HOME", (root / "home/.cache").string()},
      {"XDG_DATA_HOME", (root / "home/.local/share").string()},
      {"XDG_RUNTIME_DIR", (root / "runtime").string()},
      {"LOCALAPPDATA", (root / "localappdata").string()},
      {"TMPDIR", (root / "tmp").string()},
      // No desktop services in the test: no accessibility bus, no session bus, no settings daemon.
      {"NO_AT_BRIDGE", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
      {"GSETTINGS_BACKEND", "memory"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
  };
  // WebKit's process sandbox cannot start as root.
  if (::geteuid() == 0) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  for (const char* folder : {"home", "runtime", "localappdata", "tmp"})
    std::filesystem::create_directories(root / folder);
  // The XDG rules require the runtime folder to be accessible to its owner alone.
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  return env;
}

void publishFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  const auto temporary = path.string() + ".part";
  // The unnamed stream is closed at the end of this statement, so the bytes are written out before
  // the rename. The rename replaces the file in one step: a polling reader sees the old content or
  // the new, not a part.
  std::ofstream(temporary, std::ios::binary) << bytes;
  std::filesystem::rename(temporary, path);
}

}  // namespace corvane::shell::testing
