// Running the Windows shell from a Windows test program (under Wine, or on Windows itself):
// a private product folder R\app\bin\corvane.exe, a private LOCALAPPDATA, and the page played
// through the stand-in web view.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../unit/temp_dir.h"

namespace corvane::shell::testing {

using namespace std::chrono_literals;

// Polls `condition` every 25 ms until it holds or `limit` has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The folder of this test program, where the build puts corvane.exe and the stand-in loader.
std::filesystem::path testProgramFolder();

// A started program; ended by force when the object goes while it still runs.
class ChildProcess {
 public:
  // Starts `program` without arguments, with this process's environment plus `environment`, its
  // standard output and error appended to `output`.
  ChildProcess(const std::filesystem::path& program,
               const std::vector<std::pair<std::wstring, std::wstring>>& environment,
               const std::filesystem::path& output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return info_.hProcess != nullptr; }
  DWORD id() const { return info_.dwProcessId; }
  // The exit status once the program has ended within `limit`; none while it still runs.
  std::optional<DWORD> waitExit(std::chrono::milliseconds limit);

 private:
  PROCESS_INFORMATION info_{};
};

// The visible top-level windows of class "CorvaneApp".
std::vector<HWND> shellWindows();

// Sends `text` as the page's message through the stand-in web view; false when it is not there
// or no handler took it.
bool postFromPage(const std::string& text);

// One shell's world: R\app\bin\corvane.exe (with the stand-in loader beside it when `withView`),
// R\server\ for the discovery file, and LOCALAPPDATA.
class ShellWorld {
 public:
  explicit ShellWorld(bool withView);

  // Its standard output and error go to output.txt, or to `output` (for example L"NUL").
  std::unique_ptr<ChildProcess> start();
  std::unique_ptr<ChildProcess> start(const std::filesystem::path& output);
  // The shell's window once it is visible, within 30 s; null at once when `shell` has ended.
  HWND waitForWindow(ChildProcess& shell);

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path dataFolder() const { return root() / "local" / "corvane"; }
  std::filesystem::path discoveryFile() const { return root() / "R" / "server" / "live.json"; }
  std::string viewLog() const { return readFile(root() / "view.log"); }
  std::string output() const { return readFile(root() / "output.txt"); }
  // Waits until the stand-in web view has logged `line` (a whole line), within `limit`.
  bool waitForViewLine(const std::string& line, std::chrono::milliseconds limit = 30s) const;

 private:
  TempDir root_;
};

}  // namespace corvane::shell::testing
