/*
 * Sets up a private folder tree, starts the shell program in it and observes it from outside.
 * ShellWorld copies the program in, then starts it as a ChildProcess whose environment points its
 * data and the view's log into that tree. Tests then follow it through window searches, exit
 * status and log files, with waitUntil polling where the effect arrives later. Page input goes the
 * other way, as a window message to the fake view.
 */
#include "harness.h"

#include <thread>

#include "os/win32_text.h"

namespace corvane::shell::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the clock, so the condition runs at least once even with a zero limit.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(25ms);
  }
}

std::filesystem::path testProgramFolder() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // The returned length leaves out the terminator, so this trims the buffer to the path itself.
  path.resize(length);
  return std::filesystem::path(path).parent_path();
}

namespace {

// This process's environment with `changes` applied, as a CreateProcessW block.
std::wstring environmentBlock(const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of null-terminated strings closed by an empty one; the + 1 steps over each
  // terminator.
  for (const wchar_t* entry = block; entry && *entry; entry += wcslen(entry) + 1) {
    std::wstring text = entry;
    bool replaced = false;
    // Comparing the name together with its "=" keeps a change to PATH from dropping PATHEXT. Case
    // is ignored, as Windows does for variable names.
    for (const auto& [name, value] : changes)
      replaced = replaced || _wcsnicmp(text.c_str(), (name + L"=").c_str(), name.size() + 1) == 0;
    if (!replaced) entries.push_back(text);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) entries.push_back(name + L"=" + value);
  // Entries A=1 and B=2 become A=1\0B=2\0\0; the extra null ends the block.
  std::wstring result;
  for (const auto& entry : entries) result += entry + L'\0';
  return result + L'\0';
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                           const std::filesystem::path& output) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Append access with OPEN_ALWAYS keeps earlier output, so a second start on the same file adds
  // to it.
  HANDLE out = CreateFileW(output.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = out;
  // The test folders hold no quotes, so quoting the program's path is all the line needs.
  std::wstring line = L"\"" + program.wstring() + L"\"";
  auto block = environmentBlock(environment);
  // CreateProcessW may write into the command line, hence the mutable buffer. On failure info_ is
  // zeroed, which makes started() false.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info_))
    info_ = {};
  if (info_.hThread) CloseHandle(info_.hThread);
  info_.hThread = nullptr;
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
}

ChildProcess::~ChildProcess() {
  if (!info_.hProcess) return;
  if (WaitForSingleObject(info_.hProcess, 0) != WAIT_OBJECT_0) {
    TerminateProcess(info_.hProcess, 99);
    // TerminateProcess returns before the process is gone, so its end is awaited here.
    WaitForSingleObject(info_.hProcess, 10000);
  }
  CloseHandle(info_.hProcess);
}

std::optional<DWORD> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  // A program that never started also gives none; started() tells the two apart.
  if (!info_.hProcess) return std::nullopt;
  if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD status = 0;
  GetExitCodeProcess(info_.hProcess, &status);
  return status;
}

std::vector<HWND> shellWindows() {
  std::vector<HWND> found;
  HWND window = nullptr;
  // The search resumes after the previous hit and covers the windows of every process, not just
  // one ChildProcess.
  while ((window = FindWindowExW(nullptr, window, L"CorvaneApp", nullptr)) != nullptr)
    if (IsWindowVisible(window)) found.push_back(window);
  return found;
}

bool postFromPage(const std::string& text) {
  HWND view = FindWindowExW(HWND_MESSAGE, nullptr, L"CorvaneFakeWebView", nullptr);
  if (view == nullptr) return false;
  COPYDATASTRUCT data{};
  data.cbData = static_cast<DWORD>(text.size());
  data.lpData = const_cast<char*>(text.data());
  DWORD_PTR result = 0;
  // Sent rather than posted, because the data is valid only during the call. A nonzero return
  // means an answer came in time, and TRUE in result means the message was taken.
  return SendMessageTimeoutW(view, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                             SMTO_ABORTIFHUNG, 10000, &result) != 0 &&
         result == TRUE;
}

ShellWorld::ShellWorld(bool withView) {
  const auto bin = root() / "R" / "app" / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(root() / "R" / "server");
  std::filesystem::create_directories(root() / "local");
  std::filesystem::copy_file(testProgramFolder() / "corvane.exe", bin / "corvane.exe");
  if (withView)
    std::filesystem::copy_file(testProgramFolder() / "fake_webview2_loader.dll",
                               bin / "WebView2Loader.dll");
}

std::unique_ptr<ChildProcess> ShellWorld::start() {
  return start(root() / "output.txt");
}

std::unique_ptr<ChildProcess> ShellWorld::start(const std::filesystem::path& output) {
  return std::make_unique<ChildProcess>(
      root() / "R" / "app" / "bin" / "corvane.exe",
      std::vector<std::pair<std::wstring, std::wstring>>{
          {L"LOCALAPPDATA", (root() / "local").wstring()},
          {L"CORVANE_FAKE_WEBVIEW_LOG", (root() / "view.log").wstring()}},
      output);
}

HWND ShellWorld::waitForWindow(ChildProcess& shell) {
  HWND window = nullptr;
  waitUntil(
      [&] {
        auto windows = shellWindows();
        window = windows.empty() ? nullptr : windows.front();
        // An ended shell also stops the polling, so the window is returned rather than waitUntil's
        // result.
        return window != nullptr || shell.waitExit(0ms).has_value();
      },
      30s);
  return window;
}

bool ShellWorld::waitForViewLine(const std::string& line, std::chrono::milliseconds limit) const {
  // The added leading newline lets the first line match too. "visible 0" is not found in "visible
  // 01", nor before its own newline is written.
  return waitUntil([&] { return ("\n" + viewLog()).find("\n" + line + "\n") != std::string::npos; },
                   limit);
}

}  // namespace corvane::shell::testing
