// The real Windows shell, started as a user would start it, with a stand-in web view: its window,
// window.json, the single-instance rule, the icons, the page's commands, the switch to a server,
// and the failure without a WebView2 runtime.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <iostream>
#include <string_view>
#include <thread>

#include "backends/win32/win32_notifications.h"
#include "harness.h"
#include "os/win32_text.h"
#include "util/proof.h"
#include "window/commands.h"
#include "window/icon.h"

namespace corvane::shell::testing {
namespace {

constexpr const char* savedGeometry = R"({"h":700,"w":600,"x":100,"y":80})";
// window.json once the window has been moved as `startAndMove` moves it, and saved.
constexpr const char* movedGeometry = R"({"h":720,"w":640,"x":150,"y":120})";

bool runsUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

RECT rectOf(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

std::string rectText(const RECT& rect) {
  return std::to_string(rect.left) + "," + std::to_string(rect.top) + " " +
         std::to_string(rect.right - rect.left) + "x" + std::to_string(rect.bottom - rect.top);
}

std::string clientSizeText(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  return std::to_string(client.right) + "x" + std::to_string(client.bottom);
}

RECT primaryMonitor() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.rcMonitor;
}

class WineShellTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure())
      std::cerr << "shell output:\n" << world_.output() << "\nview calls:\n" << world_.viewLog();
  }

  // Starts the shell and waits for its window and for the built-in page in the view.
  HWND startAndWait() {
    shell_ = world_.start();
    HWND window = world_.waitForWindow(*shell_);
    if (window && !world_.waitForViewLine("html builtin")) return nullptr;
    return window;
  }

  // Starts the shell over `savedGeometry` and moves its window to 150,120 640x720.
  HWND startAndMove() {
    writeFile(world_.dataFolder() / "window.json", savedGeometry);
    HWND window = startAndWait();
    if (window == nullptr) return nullptr;
    SetWindowPos(window, nullptr, 150, 120, 640, 720, SWP_NOZORDER | SWP_NOACTIVATE);
    const bool moved =
        waitUntil([&] { return rectText(rectOf(window)) == "150,120 640x720"; }, 10s);
    return moved ? window : nullptr;
  }

  ShellWorld world_{true};
  std::unique_ptr<ChildProcess> shell_;
};

TEST_F(WineShellTest, OpensAsAFramelessCorvaneAppWindowAtTheSavedRectangle) {
  writeFile(world_.dataFolder() / "window.json", savedGeometry);
  HWND window = startAndWait();
  ASSERT_NE(window, nullptr);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  EXPECT_STREQ(name, L"CorvaneApp");
  GetWindowTextW(window, name, 64);
  EXPECT_STREQ(name, L"Corvane");
  EXPECT_EQ(rectText(rectOf(window)), "100,80 600x700");
  EXPECT_EQ(clientSizeText(window), "600x700") << "no system frame around the client area";
  EXPECT_TRUE(GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME) << "the window stays resizable";

  // The view: its profile folder, arguments, parent, colour, bounds, and the bridge script in
  // place before the first page.
  const auto log = world_.viewLog();
  const auto profile = win32::utf8FromWide((world_.dataFolder() / "webview").wstring());
  EXPECT_NE(log.find("environment folder=(null) data=" + profile + "\n"), std::string::npos);
  EXPECT_NE(log.find("arguments --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
                     "--autoplay-policy=no-user-gesture-required\n"),
            std::string::npos);
  EXPECT_NE(log.find("controller CorvaneApp\n"), std::string::npos);
  EXPECT_NE(log.find("background 255 25 25 25\n"), std::string::npos);
  EXPECT_NE(log.find("bounds 0 0 600 700\n"), std::string::npos);
  EXPECT_LT(log.find("add_WebMessageReceived\n"), log.find("html builtin\n"));
  EXPECT_LT(log.find("script bridge\n"), log.find("html builtin\n"));
}

// Sizes in logical pixels at the scale of the world's display (96 or 144 dots per inch).
TEST_F(WineShellTest, OpensAtTheDefaultSizeAtTheDisplaysScale) {
  HWND window = startAndWait();
  ASSERT_NE(window, nullptr);
  const UINT dpi = GetDpiForWindow(window);
  std::cout << "display at " << dpi << " dpi\n";
  const RECT monitor = primaryMonitor();
  // Fitted to the monitor, less its bottom strip, when the scaled height does not fit.
  const int height = std::min<int>(MulDiv(860, dpi, 96), monitor.bottom - monitor.top - 48);
  EXPECT_EQ(clientSizeText(window),
            std::to_string(MulDiv(560, dpi, 96)) + "x" + std::to_string(height));
  const RECT rect = rectOf(window);
  EXPECT_GE(rect.left, monitor.left);
  EXPECT_GE(rect.top, monitor.top);
  EXPECT_LE(rect.right, monitor.right);
  EXPECT_LE(rect.bottom, monitor.bottom - 48);
}

TEST_F(WineShellTest, KeepsTheMinimumSizeAtTheDisplaysScale) {
  writeFile(world_.dataFolder() / "window.json", R"({"h":200,"w":200,"x":10,"y":10})");
  HWND window = startAndWait();
  ASSERT_NE(window, nullptr);
  const UINT dpi = GetDpiForWindow(window);
  const std::string minimum =
      std::to_string(MulDiv(360, dpi, 96)) + "x" + std::to_string(MulDiv(420, dpi, 96));
  EXPECT_EQ(clientSizeText(window), minimum);
  SetWindowPos(window, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(clientSizeText(window), minimum);
}

struct FitCase {
  const char* name;
  const char* saved;
  // Where the window lands on a 1280 × 1024 monitor at (0, 0).
  const char* expected;
};

class WineShellFitTest : public WineShellTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(WineShellFitTest, PutsTheWindowOntoTheMonitorAboveItsBottomStrip) {
  const RECT monitor = primaryMonitor();
  if (monitor.left != 0 || monitor.top != 0 || monitor.right != 1280 || monitor.bottom != 1024)
    GTEST_SKIP() << "needs a single 1280x1024 monitor, this one is " << rectText(monitor);
  writeFile(world_.dataFolder() / "window.json", GetParam().saved);
  HWND window = startAndWait();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(rectText(rectOf(window)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WineShellFitTest,
    ::testing::Values(
        FitCase{"PastTheBottomRight", R"({"h":700,"w":600,"x":5000,"y":3000})", "680,276 600x700"},
        FitCase{"TallerThanTheMonitor", R"({"h":2000,"w":600,"x":-3000,"y":-50})", "0,0 600x976"},
        FitCase{"AlreadyInside", R"({"h":700,"w":600,"x":30,"y":40})", "30,40 600x700"}),
    [](const auto& info) { return std::string(info.param.name); });

// `taskkill /PID N` without /F: how another program asks the shell to close.
void askToCloseThroughTaskkill(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  std::wstring line = L"taskkill.exe /PID " + std::to_wstring(pid);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &info));
  WaitForSingleObject(info.hProcess, 30000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

enum class Ending { pageClose, systemClose, systemCloseWhileMaximized, taskkill };

struct CloseCase {
  const char* name;
  Ending ending;
  const char* expectedFile;
};

class WineShellCloseTest : public WineShellTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(WineShellCloseTest, EndsWithStatusZeroAndSavesTheNormalGeometry) {
  HWND window = startAndMove();
  ASSERT_NE(window, nullptr);
  switch (GetParam().ending) {
    case Ending::pageClose:
      ASSERT_TRUE(postFromPage("close"));
      break;
    case Ending::systemCloseWhileMaximized:
      ShowWindowAsync(window, SW_MAXIMIZE);
      ASSERT_TRUE(waitUntil([&] { return IsZoomed(window) != FALSE; }, 10s));
      [[fallthrough]];
    case Ending::systemClose:
      PostMessageW(window, WM_CLOSE, 0, 0);
      break;
    case Ending::taskkill:
      askToCloseThroughTaskkill(window);
      break;
  }
  EXPECT_EQ(shell_->waitExit(30s), std::optional<DWORD>(0));
  EXPECT_EQ(readFile(world_.dataFolder() / "window.json"), GetParam().expectedFile);
  const auto log = world_.viewLog();
  EXPECT_NE(log.find("remove_WebMessageReceived 42\nclose\n"), std::string::npos)
      << "the view is closed with the window";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WineShellCloseTest,
    ::testing::Values(CloseCase{"PagePostsClose", Ending::pageClose, movedGeometry},
                      CloseCase{"SystemClose", Ending::systemClose, movedGeometry},
                      CloseCase{"SystemCloseWhileMaximized", Ending::systemCloseWhileMaximized,
                                savedGeometry},
                      CloseCase{"TaskkillWithoutForce", Ending::taskkill, movedGeometry}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WineShellTest, KeepsItsGeometryWhenTheSessionEnds) {
  HWND window = startAndMove();
  ASSERT_NE(window, nullptr);
  // A session that only asks whether it may end saves nothing; the end itself saves.
  SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
  EXPECT_EQ(readFile(world_.dataFolder() / "window.json"), savedGeometry);
  SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(readFile(world_.dataFolder() / "window.json"), movedGeometry);
}

class WineShellSecondStartTest : public WineShellTest, public ::testing::WithParamInterface<int> {};

TEST_P(WineShellSecondStartTest, RestoresAndRaisesTheFirstWindowAndExitsZero) {
  HWND window = startAndWait();
  ASSERT_NE(window, nullptr);
  const RECT normal = rectOf(window);
  ShowWindowAsync(window, GetParam());
  ASSERT_TRUE(waitUntil([&] { return IsZoomed(window) || IsIconic(window); }, 10s));

  auto second = world_.start();
  EXPECT_EQ(second->waitExit(30s), std::optional<DWORD>(0));
  EXPECT_TRUE(waitUntil([&] { return !IsZoomed(window) && !IsIconic(window); }, 10s));
  EXPECT_EQ(rectText(rectOf(window)), rectText(normal));
  EXPECT_EQ(shellWindows().size(), 1u) << "no second window";
  EXPECT_TRUE(waitUntil([&] { return GetForegroundWindow() == window; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(States, WineShellSecondStartTest,
                         ::testing::Values(SW_MAXIMIZE, SW_MINIMIZE), [](const auto& info) {
                           return std::string(info.param == SW_MAXIMIZE ? "Maximized"
                                                                        : "Minimized");
                         });

TEST_F(WineShellTest, CarriesOutThePagesCommandsInOrder) {
  writeFile(world_.dataFolder() / "window.json", savedGeometry);
  HWND window = startAndWait();
  ASSERT_NE(window, nullptr);
  auto topmost = [&] { return (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; };

  ASSERT_TRUE(postFromPage("top:on"));
  EXPECT_TRUE(waitUntil(topmost, 10s));
  ASSERT_TRUE(postFromPage("top:off"));
  EXPECT_TRUE(waitUntil([&] { return !topmost(); }, 10s));

  // Two toggles posted at once: handled one after the other, back to the normal window.
  ASSERT_TRUE(postFromPage("max"));
  ASSERT_TRUE(postFromPage("max"));
  for (const char* ignored : {"Min", " min", "resize:", "resize:x", "close "})
    ASSERT_TRUE(postFromPage(ignored));
  ASSERT_TRUE(postFromPage("top:on"));
  // The page's messages are handled in order, so once "top:on" ran the others have too.
  EXPECT_TRUE(waitUntil(topmost, 10s));
  EXPECT_FALSE(IsZoomed(window));
  EXPECT_FALSE(IsIconic(window));
  EXPECT_EQ(rectText(rectOf(window)), "100,80 600x700");
  ASSERT_TRUE(postFromPage("top:off"));
  EXPECT_TRUE(waitUntil([&] { return !topmost(); }, 10s));

  ASSERT_TRUE(postFromPage("min"));
  EXPECT_TRUE(waitUntil([&] { return IsIconic(window) != FALSE; }, 10s));
  EXPECT_TRUE(world_.waitForViewLine("visible 0", 10s))
      << "the view stops rendering while minimized";
}

// Moves the real pointer (absolute screen coordinates) and presses or releases the left button.
void pointer(int x, int y, DWORD buttonFlag = 0) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = MulDiv(x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
  input.mi.dy = MulDiv(y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
  input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | buttonFlag;
  SendInput(1, &input, sizeof input);
}

// The notification area's word about the shell's icon, as it sends it with
// NOTIFYICON_VERSION_4: the event in the low word, the icon's id in the high word.
void sendIconEvent(HWND window, UINT event) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, win32::noticeIconMessage, 0, MAKELPARAM(event, 1), SMTO_ABORTIFHUNG,
                      10000, &result);
}

// A visible top-level window of class `name` in another process than `own`; null when none.
HWND visibleWindowOfOthers(const wchar_t* name, DWORD own) {
  HWND found = nullptr;
  while ((found = FindWindowExW(nullptr, found, name, nullptr)) != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(found, &pid);
    if (pid != own && IsWindowVisible(found)) return found;
  }
  return nullptr;
}

// The page's messages are handled in order: once "top:on" has taken effect, all before it have.
bool pageMessagesHandled(HWND window) {
  auto topmost = [&] { return (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; };
  return postFromPage("top:on") && waitUntil(topmost, 10s) && postFromPage("top:off") &&
         waitUntil([&] { return !topmost(); }, 10s);
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Wine's tray window, shown while it holds an icon.
constexpr const wchar_t* trayClass = L"__winex11_standalone_tray";

TEST_F(WineShellTest, CarriesARequestsBalloonClickToThePageAsItsDefaultAction) {
  HWND window = startAndWait();
  ASSERT_NE(window, nullptr);
  AskNotice notice;
  notice.chat = "chat-7";
  notice.ask = "ask-3";
  const std::string click = "execute " + noticeClickScript("default", notice);
  ASSERT_NE(click.find(R"("action":"default")"), std::string::npos);
  auto clicks = [&] { return countOf(world_.viewLog(), click + "\n"); };

  // Shown, then clicked while the window is minimized: the page hears of it, the window returns.
  ASSERT_TRUE(
      postFromPage(R"(ask-notice:{"chat":"chat-7","ask":"ask-3","title":"Claude Code )"
                   R"(asks","body":"Run: rm -rf build \u00e9\ud83d\ude00","actions":true})"));
  ASSERT_TRUE(postFromPage("min"));
  ASSERT_TRUE(pageMessagesHandled(window));
  ASSERT_TRUE(waitUntil([&] { return IsIconic(window) != FALSE; }, 10s));
  // Under Wine the icon sits in Wine's own tray window and the balloon is a tooltip of Wine's;
  // a real click on that balloon reaches the window as no message at all (Wine sends no
  // NIN_BALLOONUSERCLICK), so the click is the message the notification area would send.
  DWORD shellPid = 0;
  GetWindowThreadProcessId(window, &shellPid);
  const DWORD own = GetCurrentProcessId();
  if (runsUnderWine()) {
    EXPECT_TRUE(waitUntil([&] { return visibleWindowOfOthers(trayClass, own) != nullptr; }, 10s));
    EXPECT_TRUE(waitUntil(
        [&] { return visibleWindowOfOthers(L"tooltips_class32", shellPid) != nullptr; }, 15s))
        << "the balloon shows";
  }
  sendIconEvent(window, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks(), 1u);
  EXPECT_TRUE(waitUntil([&] { return IsIconic(window) == FALSE; }, 10s));
  if (runsUnderWine()) {
    EXPECT_TRUE(waitUntil([&] { return visibleWindowOfOthers(trayClass, own) == nullptr; }, 10s))
        << "the icon goes with the click";
  }
  // The click used the notice up.
  sendIconEvent(window, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks(), 1u);

  // Withdrawn: only the request shown, and a click afterwards says nothing.
  ASSERT_TRUE(postFromPage(R"(ask-notice:{"chat":"chat-7","ask":"ask-3","title":"t","body":"b"})"));
  ASSERT_TRUE(postFromPage(R"(ask-notice-close:{"chat":"chat-7","ask":"ask-9"})"));
  ASSERT_TRUE(pageMessagesHandled(window));
  sendIconEvent(window, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks(), 2u) << "another request's withdrawal leaves the balloon";
  ASSERT_TRUE(postFromPage(R"(ask-notice:{"chat":"chat-7","ask":"ask-3","title":"t","body":"b"})"));
  ASSERT_TRUE(postFromPage(R"(ask-notice-close:{"chat":"chat-7","ask":"ask-3"})"));
  ASSERT_TRUE(pageMessagesHandled(window));
  sendIconEvent(window, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks(), 2u);

  // Timed out or closed by the user: gone as well.
  ASSERT_TRUE(postFromPage(R"(ask-notice:{"chat":"chat-7","ask":"ask-3","title":"t","body":"b"})"));
  ASSERT_TRUE(pageMessagesHandled(window));
  sendIconEvent(window, NIN_BALLOONTIMEOUT);
  sendIconEvent(window, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks(), 2u);
  if (!runsUnderWine()) return;
  EXPECT_TRUE(waitUntil([&] { return visibleWindowOfOthers(trayClass, own) == nullptr; }, 10s))
      << "no icon without a request";

  // The icon goes with the window.
  ASSERT_TRUE(postFromPage(R"(ask-notice:{"chat":"chat-7","ask":"ask-3","title":"t","body":"b"})"));
  EXPECT_TRUE(waitUntil([&] { return visibleWindowOfOthers(trayClass, own) != nullptr; }, 10s));
  ASSERT_TRUE(postFromPage("close"));
  EXPECT_EQ(shell_->waitExit(30s), std::optional<DWORD>(0));
  EXPECT_TRUE(waitUntil([&] { return visibleWindowOfOthers(trayClass, own) == nullptr; }, 10s));
}

// A press on the window's 6-pixel band (where the web view does not cover it) starts the system's
// size loop from that edge. The page's "drag" and "resize:…" start the same loops from a press
// the web view received; they are on the manual checklist, since here the stand-in has no view
// to receive the press and the window's own thread sees the command before the press.
TEST_F(WineShellTest, ResizesFromTheEdgeBand) {
  writeFile(world_.dataFolder() / "window.json", savedGeometry);
  HWND window = startAndWait();
  ASSERT_NE(window, nullptr);
  const POINT corner{100 + 597, 80 + 697};  // inside the band at the bottom-right corner
  pointer(corner.x, corner.y);
  pointer(corner.x, corner.y, MOUSEEVENTF_LEFTDOWN);
  const bool followed = waitUntil(
      [&] {
        pointer(corner.x + 40, corner.y + 30);
        return rectText(rectOf(window)) == "100,80 640x730";
      },
      10s);
  pointer(corner.x + 40, corner.y + 30, MOUSEEVENTF_LEFTUP);
  EXPECT_TRUE(followed) << "window at " << rectText(rectOf(window));
  // Released: further moves leave the window as it is.
  pointer(corner.x + 90, corner.y + 90);
  EXPECT_TRUE(postFromPage("top:on"));
  EXPECT_TRUE(
      waitUntil([&] { return (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }, 10s));
  EXPECT_EQ(rectText(rectOf(window)), "100,80 640x730");
}

// A listener on 127.0.0.1 that answers GET /api/proof for a token as the Corvane server does.
class ProofServer {
 public:
  explicit ProofServer(std::string token) : token_(std::move(token)) {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_, 8);
    int length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ProofServer() {
    ::closesocket(socket_);  // ends the accept
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      SOCKET connection = ::accept(socket_, nullptr, nullptr);
      if (connection == INVALID_SOCKET) return;
      std::string request;
      char buffer[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      constexpr std::string_view prefix = "GET /api/proof?n=";
      std::string body = "not found";
      std::string status = "404 Not Found";
      if (request.starts_with(prefix)) {
        body = "{\"proof\":\"" +
               serverProof(token_, request.substr(prefix.size(), proofNonceChars)) + "\"}";
        status = "200 OK";
      }
      std::string answer = "HTTP/1.1 " + status +
                           "\r\ncontent-length: " + std::to_string(body.size()) +
                           "\r\nconnection: close\r\n\r\n" + body;
      ::send(connection, answer.data(), static_cast<int>(answer.size()), 0);
      ::shutdown(connection, SD_SEND);
      ::closesocket(connection);
    }
  }

  std::string token_;
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(WineShellTest, SwitchesToAServerOnceItsDiscoveryFileNamesOne) {
  HWND window = startAndWait();
  ASSERT_NE(window, nullptr);
  const std::string token = "Tok3nForTheWineShell0123";
  ProofServer server(token);
  writeFile(world_.discoveryFile(), "{\"pid\":1,\"port\":" + std::to_string(server.port()) +
                                        ",\"token\":\"" + token + "\"}");
  EXPECT_TRUE(world_.waitForViewLine(
      "navigate http://127.0.0.1:" + std::to_string(server.port()) + "/?t=" + token, 15s));
}

// The message box of the process `pid` once it is shown (its text is set by then); null when
// there is none.
HWND messageBoxOfProcess(DWORD pid) {
  struct Search {
    DWORD pid = 0;
    HWND box = nullptr;
  } search;
  search.pid = pid;
  EnumWindows(
      [](HWND candidate, LPARAM data) -> BOOL {
        auto& found = *reinterpret_cast<Search*>(data);
        DWORD pid = 0;
        GetWindowThreadProcessId(candidate, &pid);
        wchar_t name[16] = {};
        GetClassNameW(candidate, name, 16);
        if (pid != found.pid || std::wstring_view(name) != L"#32770" || !IsWindowVisible(candidate))
          return TRUE;
        found.box = candidate;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.box;
}

// The message box of the process that owns `window`.
HWND messageBoxOf(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return messageBoxOfProcess(pid);
}

std::string windowText(HWND window) {
  wchar_t text[1024] = {};
  GetWindowTextW(window, text, 1024);
  return win32::utf8FromWide(text);
}

struct NoticeCase {
  const char* name;
  Ending ending;
  bool byTheUser;  // the notice is for the user's close only
};

class WineShellCloseNoticeTest : public WineShellTest,
                                 public ::testing::WithParamInterface<NoticeCase> {};

// Each start shows a server's page and is closed: first as the case says, then by the page. The
// notice comes with the first close by the user's hand, and only then.
TEST_P(WineShellCloseNoticeTest, SaysOnceOnTheUsersCloseThatTheServerKeepsRunning) {
  const std::string token = "Tok3nForTheWineShell0123";
  ProofServer server(token);
  writeFile(world_.discoveryFile(), "{\"pid\":1,\"port\":" + std::to_string(server.port()) +
                                        ",\"token\":\"" + token + "\"}");
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/?t=" + token;
  bool said = false;
  for (Ending ending : {GetParam().ending, Ending::pageClose}) {
    const bool expected = !said && (ending == Ending::pageClose || GetParam().byTheUser);
    SCOPED_TRACE(expected ? "a close that says it" : "a close that says nothing");
    std::filesystem::remove(world_.root() / "view.log");
    shell_ = world_.start();
    HWND window = world_.waitForWindow(*shell_);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(world_.waitForViewLine("navigate " + page, 15s));
    if (ending == Ending::pageClose) {
      ASSERT_TRUE(postFromPage("close"));
    } else if (ending == Ending::systemClose) {
      PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    } else {
      askToCloseThroughTaskkill(window);
    }
    if (expected) {
      HWND box = nullptr;
      ASSERT_TRUE(waitUntil([&] { return (box = messageBoxOf(window)) != nullptr; }, 15s));
      EXPECT_EQ(windowText(box), "Corvane keeps running");
      const auto text = windowText(GetDlgItem(box, 0xFFFF));
      EXPECT_NE(text.find("keeps running"), std::string::npos) << text;
      EXPECT_NE(text.find("corvane.mjs\" stop"), std::string::npos) << text;
      EXPECT_FALSE(IsWindowVisible(window)) << "the window goes before the box";
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      said = true;
    }
    // A close that says nothing ends without a box to wait for.
    EXPECT_EQ(shell_->waitExit(30s), std::optional<DWORD>(0));
  }
  EXPECT_TRUE(said);
  EXPECT_TRUE(std::filesystem::exists(world_.dataFolder() / "close-notice-shown"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WineShellCloseNoticeTest,
    ::testing::Values(NoticeCase{"PagePostsClose", Ending::pageClose, true},
                      NoticeCase{"SystemCloseCommand", Ending::systemClose, true},
                      NoticeCase{"TaskkillWithoutForce", Ending::taskkill, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The window carries two 64-pixel icons (their pixels are the unit tests' business).
TEST_F(WineShellTest, ShowsTheGeneratedIconOnTheWindow) {
  HWND window = startAndWait();
  ASSERT_NE(window, nullptr);
  for (WPARAM which : {ICON_BIG, ICON_SMALL}) {
    const auto icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0));
    if (icon == nullptr && runsUnderWine())
      GTEST_SKIP() << "Wine hands out no window icon of another process";
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info)) << GetLastError();
    BITMAP colour{};
    GetObjectW(info.hbmColor, sizeof colour, &colour);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    EXPECT_EQ(colour.bmWidth, appIconSize) << "icon " << which;
    EXPECT_EQ(colour.bmHeight, appIconSize) << "icon " << which;
    EXPECT_EQ(colour.bmBitsPixel, 32) << "icon " << which;
  }
}

// The program file carries the icon group the file manager shows: one PNG image per size.
TEST(WineShellProgramFileTest, CarriesTheIconGroup) {
  const auto programPath = testProgramFolder() / "corvane.exe";
  HMODULE program = LoadLibraryExW(programPath.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr);
  HRSRC group = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
  const auto* bytes = static_cast<const std::uint8_t*>(LockResource(LoadResource(program, group)));
  ASSERT_NE(bytes, nullptr);
  const int count = bytes[4] | (bytes[5] << 8);
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    const auto* entry = bytes + 6 + 14 * i;
    sizes.push_back(entry[0] ? entry[0] : 256);
    // Each image is stored as PNG.
    const int id = entry[12] | (entry[13] << 8);
    HRSRC image = FindResourceW(program, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));  // RT_ICON
    ASSERT_NE(image, nullptr);
    const auto* data = static_cast<const char*>(LockResource(LoadResource(program, image)));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data + 1, 3), "PNG") << "image " << i;
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  FreeLibrary(program);
}

TEST(WineShellWithoutRuntimeTest, StopsWithWebviewAndStatusOneShowingNoWindow) {
  ShellWorld world(false);
  auto shell = world.start();
  ASSERT_TRUE(shell->started());
  EXPECT_EQ(shell->waitExit(60s), std::optional<DWORD>(1));
  // One line on standard error: the word, the runtime by its name and where to get it.
  const auto output = world.output();
  EXPECT_TRUE(output.starts_with("webview: ")) << output;
  EXPECT_NE(output.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << output;
  EXPECT_NE(output.find("https://developer.microsoft.com/microsoft-edge/webview2/"),
            std::string::npos)
      << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_TRUE(output.ends_with("\n")) << output;
  EXPECT_TRUE(shellWindows().empty());
}

// A program started with its standard error on NUL (as a controller might start it) tells the user
// in a box, since nobody reads that output.
TEST(WineShellWithoutRuntimeTest, ShowsTheMessageInABoxWhenStandardErrorGoesToNul) {
  ShellWorld world(false);
  auto shell = world.start(L"NUL");
  ASSERT_TRUE(shell->started());
  HWND box = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (box = messageBoxOfProcess(shell->id())) != nullptr; }, 60s));
  const auto text = windowText(GetDlgItem(box, 0xFFFF));
  EXPECT_TRUE(text.starts_with("Corvane could not start: webview: ")) << text;
  EXPECT_NE(text.find("https://developer.microsoft.com/microsoft-edge/webview2/"),
            std::string::npos)
      << text;
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(shell->waitExit(30s), std::optional<DWORD>(1));
  EXPECT_TRUE(shellWindows().empty());
}

}  // namespace
}  // namespace corvane::shell::testing
