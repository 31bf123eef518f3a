// Helpers for running the real shell inside a private virtual X server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::shell::testing {

using namespace std::chrono_literals;

// Polls `condition` every 50 ms until it holds or `limit` has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A child process in its own process group; the group is killed when the object goes.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& output = "/dev/null");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status once the process has ended within `limit`; none while it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  bool running();
  // Sends `number` to the process itself (not its group).
  void signal(int number);

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// Xvfb on a display number it picks itself, 1280 × 1024 × 24.
class VirtualDisplay {
 public:
  VirtualDisplay();
  const std::string& name() const { return name_; }  // ":N"; empty when Xvfb did not start

 private:
  std::unique_ptr<Process> server_;
  std::string name_;
};

struct WindowSize {
  int width = 0;
  int height = 0;
};

// The sizes of the top-level windows of class "CorvaneApp" on `display`.
std::vector<WindowSize> shellWindows(const std::string& display);
inline int countShellWindows(const std::string& display) {
  return static_cast<int>(shellWindows(display).size());
}

// Synthetic pointer input through the XTEST extension. Each returns false when the display
// cannot be opened.
bool movePointer(const std::string& display, int x, int y);
bool pressButton(const std::string& display, int button, bool down);

struct Rgb {
  int r, g, b;
};

// The whole screen as 8-bit RGB rows; empty when the capture failed.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const;
  int countNear(int x0, int y0, int x1, int y1, Rgb colour, int tolerance) const;
};
Screenshot captureScreen(const std::string& display, const std::filesystem::path& scratch);
bool saveScreenshotPng(const std::string& display, const std::filesystem::path& file);

// An HTTP/1.1 listener on 127.0.0.1 that answers every request for "/..." with `page` and keeps
// the request targets it saw. Connections that send nothing (probes) are fine. Given a token, it
// answers GET /api/proof as the Corvane server does; without one, with 404 like any other server.
class PageServer {
 public:
  explicit PageServer(std::string page, std::optional<std::string> proofToken = std::nullopt);
  ~PageServer();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> targets();

 private:
  void acceptLoop();
  void serve(int fd);

  std::string page_;
  std::optional<std::string> proofToken_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// The environment for the shell: display, private home and data folders, no desktop services.
std::map<std::string, std::string> shellEnvironment(const std::string& display,
                                                    const std::filesystem::path& root);

// Writes a file through a rename so that a reader never sees it half written.
void publishFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace corvane::shell::testing
