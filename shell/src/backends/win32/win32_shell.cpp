// The window and its web view on Win32 + WebView2. One frameless top-level window of class
// "CorvaneApp" whose whole client area is the web view; everything runs on the thread that
// created it, and the page's messages and the poll thread's navigations arrive as posted
// messages, one queued event per message.
#define WIN32_LEAN_AND_MEAN
// clang-format off
#include <windows.h>
#include <dwmapi.h>
#include <objbase.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "backends/shell.h"
#include "backends/win32/webview2.h"
#include "backends/win32/win32_icon.h"
#include "backends/win32/win32_notifications.h"
#include "os/win32_text.h"
#include "util/threads.h"
#include "webview/resources.h"
#include "window/close_notice.h"
#include "window/commands.h"
#include "window/discovery.h"
#include "window/fit.h"
#include "window/icon.h"
#include "window/poll.h"
#include "window/resize_band.h"
#include "window/user_event.h"

namespace corvane::shell {
namespace {

using win32::AskBalloon;
using win32::iconFromImage;
using win32::IconHandle;
using win32::utf8FromWide;
using win32::wideFromUtf8;

constexpr int resizeBand = 6;  // logical pixels, the same band the page script claims
constexpr UINT baseDpi = USER_DEFAULT_SCREEN_DPI;
constexpr UINT userEventMessage = WM_APP + 1;
constexpr DWORD windowStyle = WS_POPUP | WS_THICKFRAME | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX |
                              WS_MAXIMIZEBOX | WS_CLIPCHILDREN;
// Desktop window manager attributes of Windows 11 (older systems refuse them; that is fine).
constexpr DWORD cornerPreferenceAttribute = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD borderColourAttribute = 34;      // DWMWA_BORDER_COLOR
constexpr DWORD roundCorners = 2;                // DWMWCP_ROUND
constexpr COLORREF borderColour = RGB(45, 45, 45);
constexpr webview2::Color viewBackgroundArgb{255, viewBackground.red, viewBackground.green,
                                             viewBackground.blue};
constexpr const wchar_t* viewBackgroundVariable = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";
constexpr const wchar_t* browserArguments =
    L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    L"--autoplay-policy=no-user-gesture-required";
// Where a user gets the runtime when it is missing (Windows 10 before its updates, some servers).
constexpr const char* runtimeDownloadPage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";
// The runtime generation the shell is written against (the first with the stable interfaces).
constexpr const wchar_t* targetBrowserVersion = L"86.0.616.0";

// ---- COM plumbing ----

// An owned interface pointer: Release on destruction.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* owned) : pointer_(owned) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  ~ComRef() { reset(); }

  // Takes a new reference to a borrowed pointer.
  static ComRef borrow(T* borrowed) {
    if (borrowed) borrowed->AddRef();
    return ComRef(borrowed);
  }
  void reset() {
    if (pointer_) std::exchange(pointer_, nullptr)->Release();
  }
  T** out() {
    reset();
    return &pointer_;
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

// The reference count and QueryInterface of an object the shell hands to the runtime. It
// answers IUnknown and its own interface only, and deletes itself at the last Release.
template <typename Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(const IID& iid) : iid_(iid) {}
  virtual ~ComObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }

 private:
  IID iid_;
  std::atomic<ULONG> count_{1};
};

// A handler whose Invoke calls a function.
template <typename Interface, typename... Args>
class Handler final : public ComObject<Interface> {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> invoke)
      : ComObject<Interface>(iid), invoke_(std::move(invoke)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return invoke_(args...); }

 private:
  std::function<HRESULT(Args...)> invoke_;
};

template <typename Interface, typename... Args, typename Function>
ComRef<Interface> makeHandler(const IID& iid, Function function) {
  auto handler = std::make_unique<Handler<Interface, Args...>>(iid, std::move(function));
  return ComRef<Interface>(handler.release());  // from here on the count owns it
}

// A copy the runtime frees with CoTaskMemFree; null stays null.
HRESULT copyForCaller(const wchar_t* text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (text == nullptr) return S_OK;
  const std::size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  memcpy(*out, text, bytes);
  return S_OK;
}

// The environment options: the browser arguments; language and sign-on left unset.
class Options final : public ComObject<webview2::EnvironmentOptions> {
 public:
  Options() : ComObject(webview2::iidEnvironmentOptions) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return copyForCaller(browserArguments, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    return copyForCaller(nullptr, value);
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copyForCaller(targetBrowserVersion, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_NOTIMPL;
  }
};

struct CoTaskString {
  LPWSTR text = nullptr;
  ~CoTaskString() { CoTaskMemFree(text); }
};

// ---- Finding the runtime ----

struct RegistryKey {
  HKEY key = nullptr;
  ~RegistryKey() {
    if (key) RegCloseKey(key);
  }
};

std::optional<std::wstring> registryText(HKEY root, const std::wstring& path, const wchar_t* name,
                                         REGSAM view) {
  RegistryKey key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key.key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegQueryValueExW(key.key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_SZ || bytes == 0)
    return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key.key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                       &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  value.resize(wcsnlen(value.c_str(), value.size()));
  if (value.empty()) return std::nullopt;
  return value;
}

#if defined(__aarch64__) || defined(_M_ARM64)
constexpr const wchar_t* clientArchitecture = L"arm64";
#elif defined(__x86_64__) || defined(_M_X64)
constexpr const wchar_t* clientArchitecture = L"x64";
#else
constexpr const wchar_t* clientArchitecture = L"x86";
#endif

// Where the installed (Evergreen) runtime keeps its client DLL, most likely first: the version
// folder the updater records for each channel (per machine, then per user), then the folder
// built from the documented installed version of the stable channel.
std::vector<std::wstring> runtimeClientCandidates() {
  static constexpr const wchar_t* channels[] = {
      L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",  // stable
      L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",  // beta
      L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",  // dev
      L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",  // canary
  };
  const std::wstring clientPath =
      std::wstring(L"\\EBWebView\\") + clientArchitecture + L"\\EmbeddedBrowserWebView.dll";
  std::vector<std::wstring> candidates;
  for (const wchar_t* channel : channels) {
    const std::wstring key =
        std::wstring(L"Software\\Microsoft\\EdgeUpdate\\ClientState\\") + channel;
    for (auto [root, view] : {std::pair{HKEY_LOCAL_MACHINE, REGSAM{KEY_WOW64_32KEY}},
                              std::pair{HKEY_CURRENT_USER, REGSAM{0}}}) {
      if (auto folder = registryText(root, key, L"EBWebView", view))
        candidates.push_back(*folder + clientPath);
    }
  }
  const std::wstring stable =
      std::wstring(L"Software\\Microsoft\\EdgeUpdate\\Clients\\") + channels[0];
  auto version = registryText(HKEY_LOCAL_MACHINE, stable, L"pv", KEY_WOW64_32KEY);
  wchar_t programs[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"ProgramFiles(x86)", programs, MAX_PATH);
  if (version && *version != L"0.0.0.0" && length > 0 && length < MAX_PATH)
    candidates.push_back(std::wstring(programs) + L"\\Microsoft\\EdgeWebView\\Application\\" +
                         *version + clientPath);
  return candidates;
}

// Starts creating the WebView2 environment: through WebView2Loader.dll when one sits beside the
// executable, otherwise through the installed runtime's client DLL. The result arrives in
// `handler`; a failure HRESULT means no runtime could be reached. The DLL stays loaded for the
// life of the process.
HRESULT startEnvironment(const std::filesystem::path& executable,
                         const std::filesystem::path& userDataFolder,
                         webview2::EnvironmentOptions* options,
                         webview2::EnvironmentCompletedHandler* handler) {
  const auto loaderPath = executable.parent_path() / L"WebView2Loader.dll";
  if (HMODULE loader = LoadLibraryExW(loaderPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
    auto create = reinterpret_cast<webview2::CreateEnvironmentWithOptions>(reinterpret_cast<void*>(
        GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create) return create(nullptr, userDataFolder.c_str(), options, handler);
    FreeLibrary(loader);
  }
  for (const auto& candidate : runtimeClientCandidates()) {
    HMODULE client = LoadLibraryExW(candidate.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (client == nullptr) continue;
    auto create = reinterpret_cast<webview2::CreateEnvironmentInternal>(reinterpret_cast<void*>(
        GetProcAddress(client, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (create) return create(true, 0, userDataFolder.c_str(), options, handler);
    FreeLibrary(client);
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// ---- The window ----

struct Shell {
  ShellOptions options;
  std::shared_ptr<UserEventQueue> events;
  HWND window = nullptr;
  IconHandle bigIcon;
  IconHandle smallIcon;
  std::optional<AskBalloon> balloon;  // the requests' notifications; gone with the window
  ComRef<webview2::Environment> environment;
  ComRef<webview2::Controller> controller;
  ComRef<webview2::WebView> view;
  webview2::EventToken messageToken{};
  bool messageHandlerAdded = false;
  std::optional<std::string> firstUrl;  // the first content when set, else the built-in page
  std::string shownUrl;                 // the last URL the view was sent to; empty: built-in page
  bool closedByUser = false;            // the system's close command came before WM_CLOSE
  bool webViewFailed = false;
  HRESULT webViewError = S_OK;  // the first failure's code
};

// The one shell of this process; the window procedure reaches it from the first message on.
Shell* theShell = nullptr;

UINT dpiOfWindow(HWND window) {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  static auto getDpi = reinterpret_cast<GetDpiForWindowFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpi && window) {
    const UINT dpi = getDpi(window);
    if (dpi) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : baseDpi;
}

// The width by which the system lets a maximized resizable window reach past its monitor.
int frameThickness(UINT dpi) {
  using MetricsForDpiFunction = int(WINAPI*)(int, UINT);
  static auto metricsForDpi = reinterpret_cast<MetricsForDpiFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi")));
  if (metricsForDpi)
    return metricsForDpi(SM_CXSIZEFRAME, dpi) + metricsForDpi(SM_CXPADDEDBORDER, dpi);
  return GetSystemMetrics(SM_CXSIZEFRAME) + GetSystemMetrics(SM_CXPADDEDBORDER);
}

int scaled(int logical, UINT dpi) {
  return MulDiv(logical, static_cast<int>(dpi), static_cast<int>(baseDpi));
}

RECT windowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

ScreenRect screenRect(const RECT& rect) {
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

// The client area equals the window rectangle (no system frame), so outer and inner sizes match.
void fitWindowToMonitor(HWND window) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) return;
  const auto fitted = fitToMonitor(screenRect(info.rcMonitor), screenRect(windowRect(window)));
  constexpr UINT quiet = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER;
  if (fitted.resized)
    SetWindowPos(window, nullptr, 0, 0, static_cast<int>(fitted.rect.w),
                 static_cast<int>(fitted.rect.h), quiet | SWP_NOMOVE);
  if (fitted.moved)
    SetWindowPos(window, nullptr, static_cast<int>(fitted.rect.x), static_cast<int>(fitted.rect.y),
                 0, 0, quiet | SWP_NOSIZE);
}

void saveGeometry(Shell& shell) {
  if (IsIconic(shell.window) || IsZoomed(shell.window)) return;
  const RECT outer = windowRect(shell.window);
  RECT inner{};
  GetClientRect(shell.window, &inner);
  writeGeometry(shell.options.dataFolder,
                {static_cast<std::int32_t>(outer.left), static_cast<std::int32_t>(outer.top),
                 static_cast<std::uint32_t>(std::max<LONG>(0, inner.right - inner.left)),
                 static_cast<std::uint32_t>(std::max<LONG>(0, inner.bottom - inner.top))});
}

// Said once, as the window vanishes: the server the window showed keeps running.
void tellTheServerKeepsRunning(Shell& shell) {
  const auto text =
      takeCloseNotice(shell.options.dataFolder, shell.options.executable, shell.shownUrl);
  if (!text) return;
  ShowWindow(shell.window, SW_HIDE);
  MessageBoxW(nullptr, wideFromUtf8(*text).c_str(), wideFromUtf8(closeNoticeTitle).c_str(),
              MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

// The user's close (the page's button, Alt+F4, the window menu) and another program's request
// (taskkill without /F, the controller's stop) both save the place; only the user's says what
// stays running.
enum class CloseCause { user, stopRequest };

void closeWindow(Shell& shell, CloseCause cause) {
  saveGeometry(shell);
  shell.events->close();
  if (cause == CloseCause::user) tellTheServerKeepsRunning(shell);
  DestroyWindow(shell.window);
}

// Activation from a process that is not in the foreground: the system allows it to the thread
// that shares input with the foreground window's thread.
void forceForeground(HWND window) {
  const DWORD foregroundThread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
  const DWORD ownThread = GetCurrentThreadId();
  const bool attach = foregroundThread != 0 && foregroundThread != ownThread &&
                      AttachThreadInput(ownThread, foregroundThread, TRUE);
  SetForegroundWindow(window);
  SetFocus(window);
  if (attach) AttachThreadInput(ownThread, foregroundThread, FALSE);
}

void refocus(HWND window) {
  if (IsWindowVisible(window) && !IsIconic(window) && GetForegroundWindow() != window)
    forceForeground(window);
  if (GetForegroundWindow() == window) return;
  constexpr UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW;
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, keep);
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, keep);
  BringWindowToTop(window);
  SetForegroundWindow(window);
}

WPARAM hitTestCode(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::north:
      return HTTOP;
    case ResizeEdge::south:
      return HTBOTTOM;
    case ResizeEdge::east:
      return HTRIGHT;
    case ResizeEdge::west:
      return HTLEFT;
    case ResizeEdge::northEast:
      return HTTOPRIGHT;
    case ResizeEdge::northWest:
      return HTTOPLEFT;
    case ResizeEdge::southEast:
      return HTBOTTOMRIGHT;
    case ResizeEdge::southWest:
      return HTBOTTOMLEFT;
  }
  return HTBOTTOMRIGHT;
}

// The system's own move or size loop, as if the press had been on the caption or that edge.
void beginSystemLoop(HWND window, WPARAM hitTest) {
  POINT cursor{};
  GetCursorPos(&cursor);
  ReleaseCapture();
  PostMessageW(window, WM_NCLBUTTONDOWN, hitTest,
               MAKELPARAM(static_cast<short>(cursor.x), static_cast<short>(cursor.y)));
}

void runCommand(Shell& shell, const WindowCommand& command) {
  constexpr UINT zOrderOnly = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  switch (command.kind) {
    case CommandKind::minimize:
      ShowWindow(shell.window, SW_MINIMIZE);
      break;
    case CommandKind::toggleMaximize:
      ShowWindow(shell.window, IsZoomed(shell.window) ? SW_RESTORE : SW_MAXIMIZE);
      break;
    case CommandKind::close:
      closeWindow(shell, CloseCause::user);
      break;
    case CommandKind::topOn:
      SetWindowPos(shell.window, HWND_TOPMOST, 0, 0, 0, 0, zOrderOnly);
      break;
    case CommandKind::topOff:
      SetWindowPos(shell.window, HWND_NOTOPMOST, 0, 0, 0, 0, zOrderOnly);
      break;
    case CommandKind::refocus:
      refocus(shell.window);
      break;
    case CommandKind::drag:
      beginSystemLoop(shell.window, HTCAPTION);
      break;
    case CommandKind::resize:
      beginSystemLoop(shell.window, hitTestCode(command.edge));
      break;
  }
}

void navigate(Shell& shell, const std::string& url) {
  if (!shell.view) {
    shell.firstUrl = url;  // the view is still being made: it starts there
    return;
  }
  // A refused navigation keeps the page.
  if (SUCCEEDED(shell.view->Navigate(wideFromUtf8(url).c_str()))) shell.shownUrl = url;
}

void showBuiltInPage(Shell& shell) {
  if (!shell.view) {
    shell.firstUrl.reset();  // the view is still being made: it starts on the built-in page
    return;
  }
  shell.view->NavigateToString(wideFromUtf8(builtinPage()).c_str());
}

void handleNextEvent(Shell& shell) {
  auto event = shell.events->take();
  if (!event) return;
  if (event->kind == UserEvent::Kind::navigate) {
    navigate(shell, event->text);
  } else if (event->kind == UserEvent::Kind::builtInPage) {
    showBuiltInPage(shell);
  } else if (auto command = parseWindowCommand(event->text)) {
    runCommand(shell, *command);
  } else if (auto notice = parseAskNoticeCommand(event->text); notice && shell.balloon) {
    if (notice->kind == AskNoticeKind::show) {
      shell.balloon->show(notice->notice);
    } else {
      shell.balloon->withdraw(notice->notice);
    }
  }
}

// A click on a request's balloon: the page opens its chat, and the window comes forward.
void onNoticeIcon(Shell& shell, LPARAM lParam) {
  const auto script = shell.balloon ? shell.balloon->onIconMessage(lParam) : std::nullopt;
  if (!script) return;
  if (shell.view) shell.view->ExecuteScript(wideFromUtf8(*script).c_str(), nullptr);
  if (IsIconic(shell.window)) ShowWindow(shell.window, SW_RESTORE);
  refocus(shell.window);
}

void resizeView(Shell& shell) {
  if (!shell.controller) return;
  RECT client{};
  GetClientRect(shell.window, &client);
  shell.controller->put_Bounds(client);
}

// The 6-pixel band along each edge, for the moments the web view does not cover the client area.
LRESULT hitTest(HWND window, LPARAM position) {
  if (IsZoomed(window)) return HTCLIENT;
  const int band = scaled(resizeBand, dpiOfWindow(window));
  const int x = static_cast<short>(LOWORD(position));
  const int y = static_cast<short>(HIWORD(position));
  const auto edge = edgeInBand(screenRect(windowRect(window)), x, y, band);
  return edge ? static_cast<LRESULT>(hitTestCode(*edge)) : HTCLIENT;
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Shell* shell = theShell;
  switch (message) {
    case WM_NCCALCSIZE:
      if (wParam == TRUE) {
        // No system frame: the client area is the whole window. A maximized window reaches past
        // the monitor by the frame width, so its client area is pulled back inside.
        if (IsZoomed(window)) {
          auto& params = *reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam);
          const int frame = frameThickness(dpiOfWindow(window));
          InflateRect(&params.rgrc[0], -frame, -frame);
        }
        return 0;
      }
      break;
    case WM_NCHITTEST:
      return hitTest(window, lParam);
    case WM_NCACTIVATE:
      // Nothing of a system frame is drawn, active or not.
      return DefWindowProcW(window, message, wParam, -1);
    case WM_GETMINMAXINFO: {
      const UINT dpi = dpiOfWindow(window);
      auto& limits = *reinterpret_cast<MINMAXINFO*>(lParam);
      limits.ptMinTrackSize = {scaled(minimumWidth, dpi), scaled(minimumHeight, dpi)};
      return 0;
    }
    case WM_DPICHANGED: {
      const auto& suggested = *reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                   suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (shell && shell->controller) {
        shell->controller->put_IsVisible(wParam == SIZE_MINIMIZED ? FALSE : TRUE);
        if (wParam != SIZE_MINIMIZED) resizeView(*shell);
      }
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (shell && shell->controller) shell->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (shell && shell->controller) shell->controller->MoveFocus(webview2::moveFocusProgrammatic);
      return 0;
    case WM_ERASEBKGND: {
      // The view's background colour, for the moment before the view paints.
      RECT client{};
      GetClientRect(window, &client);
      HBRUSH brush =
          CreateSolidBrush(RGB(viewBackground.red, viewBackground.green, viewBackground.blue));
      FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
      DeleteObject(brush);
      return 1;
    }
    case WM_SYSCOMMAND:
      // The system's close command (Alt+F4, the window menu) arrives as WM_CLOSE next.
      if ((wParam & 0xFFF0) == SC_CLOSE && shell) shell->closedByUser = true;
      break;
    case WM_CLOSE:
      // The user's close, or a stop request from another program (taskkill without /F).
      if (shell && shell->events)
        closeWindow(*shell, shell->closedByUser ? CloseCause::user : CloseCause::stopRequest);
      return 0;
    case WM_ENDSESSION:
      // Log-off or shutdown: the process ends after this without a close, so its place is saved.
      if (wParam == TRUE && shell) saveGeometry(*shell);
      return 0;
    case WM_DESTROY:
      if (shell) {
        shell->balloon.reset();
        if (shell->view && shell->messageHandlerAdded)
          shell->view->remove_WebMessageReceived(shell->messageToken);
        if (shell->controller) shell->controller->Close();
        shell->view.reset();
        shell->controller.reset();
        shell->environment.reset();
      }
      PostQuitMessage(0);
      return 0;
    case userEventMessage:
      if (shell) handleNextEvent(*shell);
      return 0;
    case win32::noticeIconMessage:
      if (shell) onNoticeIcon(*shell, lParam);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void createWindow(Shell& shell) {
  shell.bigIcon = iconFromImage(drawAppIcon());
  shell.smallIcon = iconFromImage(drawAppIcon());
  if (!shell.bigIcon || !shell.smallIcon) throw std::runtime_error("icon");

  const std::wstring className = wideFromUtf8(windowClass);
  WNDCLASSEXW windowClassInfo{};
  windowClassInfo.cbSize = sizeof windowClassInfo;
  windowClassInfo.lpfnWndProc = windowProcedure;
  windowClassInfo.hInstance = GetModuleHandleW(nullptr);
  windowClassInfo.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClassInfo.hIcon = shell.bigIcon.get();
  windowClassInfo.hIconSm = shell.smallIcon.get();
  windowClassInfo.lpszClassName = className.c_str();
  if (!RegisterClassExW(&windowClassInfo)) throw std::runtime_error("window");

  // Without saved geometry: the default size at the primary monitor's scale, centred on its work
  // area (a frameless window is a pop-up, for which the system picks no position).
  const auto& saved = shell.options.savedGeometry;
  int x = 0, y = 0, w = 0, h = 0;
  if (saved) {
    x = saved->x;
    y = saved->y;
    w = static_cast<int>(saved->w);
    h = static_cast<int>(saved->h);
  } else {
    const UINT dpi = dpiOfWindow(nullptr);
    w = scaled(defaultWidth, dpi);
    h = scaled(defaultHeight, dpi);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    x = work.left + std::max<LONG>(0, (work.right - work.left - w) / 2);
    y = work.top + std::max<LONG>(0, (work.bottom - work.top - h) / 2);
  }
  shell.window =
      CreateWindowExW(0, className.c_str(), wideFromUtf8(windowTitle).c_str(), windowStyle, x, y, w,
                      h, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (shell.window == nullptr) throw std::runtime_error("window");
  shell.balloon.emplace(shell.window, shell.smallIcon.get());
  // The frame change makes the system ask for the (frameless) client area again.
  SetWindowPos(shell.window, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  if (!saved) {
    // Created on a monitor with another scale than the primary one's: its default size there.
    const UINT dpi = dpiOfWindow(shell.window);
    SetWindowPos(shell.window, nullptr, 0, 0, scaled(defaultWidth, dpi), scaled(defaultHeight, dpi),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  SendMessageW(shell.window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(shell.bigIcon.get()));
  SendMessageW(shell.window, WM_SETICON, ICON_SMALL,
               reinterpret_cast<LPARAM>(shell.smallIcon.get()));

  const DWORD corners = roundCorners;
  DwmSetWindowAttribute(shell.window, cornerPreferenceAttribute, &corners, sizeof corners);
  const COLORREF border = borderColour;
  DwmSetWindowAttribute(shell.window, borderColourAttribute, &border, sizeof border);
  fitWindowToMonitor(shell.window);
}

// ---- The web view ----

// The failure text when no web view could be made: "webview", then what the user can do about
// it, with the system's error code.
std::runtime_error webViewFailure(HRESULT error) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(error));
  return std::runtime_error(
      std::string("webview: the Microsoft Edge WebView2 Runtime is missing or could not start "
                  "(error ") +
      code + "). Install the Evergreen WebView2 Runtime from " + runtimeDownloadPage +
      " and start Corvane again.");
}

void failWebView(Shell& shell, HRESULT error = E_FAIL) {
  if (!shell.webViewFailed) shell.webViewError = error;
  shell.webViewFailed = true;
  PostQuitMessage(1);
}

void loadFirstContent(Shell& shell) {
  if (shell.firstUrl) {
    shell.view->Navigate(wideFromUtf8(*shell.firstUrl).c_str());
    shell.shownUrl = *shell.firstUrl;
  } else {
    showBuiltInPage(shell);
  }
}

HRESULT onWebMessage(Shell& shell, webview2::WebMessageReceivedEventArgs* args) {
  CoTaskString text;
  // Only text messages are commands; the bridge always posts text.
  if (args && SUCCEEDED(args->TryGetWebMessageAsString(&text.text)) && text.text)
    shell.events->post({UserEvent::Kind::ipc, utf8FromWide(text.text)});
  return S_OK;
}

HRESULT onController(Shell& shell, HRESULT error, webview2::Controller* controller) {
  if (FAILED(error) || controller == nullptr) {
    failWebView(shell, error);
    return S_OK;
  }
  shell.controller = ComRef<webview2::Controller>::borrow(controller);
  if (FAILED(controller->get_CoreWebView2(shell.view.out())) || !shell.view) {
    failWebView(shell);
    return S_OK;
  }
  ComRef<webview2::Controller2> withBackground;
  if (SUCCEEDED(controller->QueryInterface(webview2::iidController2,
                                           reinterpret_cast<void**>(withBackground.out()))) &&
      withBackground)
    withBackground->put_DefaultBackgroundColor(viewBackgroundArgb);
  resizeView(shell);
  controller->put_IsVisible(IsIconic(shell.window) ? FALSE : TRUE);

  auto messages = makeHandler<webview2::WebMessageReceivedHandler, webview2::WebView*,
                              webview2::WebMessageReceivedEventArgs*>(
      webview2::iidWebMessageReceivedHandler,
      [&shell](webview2::WebView*, webview2::WebMessageReceivedEventArgs* args) {
        return onWebMessage(shell, args);
      });
  shell.messageHandlerAdded =
      SUCCEEDED(shell.view->add_WebMessageReceived(messages.get(), &shell.messageToken));
  if (!shell.messageHandlerAdded) {
    failWebView(shell);
    return S_OK;
  }
  // The first page is loaded once the script is in place, so it runs there too.
  auto scriptAdded = makeHandler<webview2::AddScriptCompletedHandler, HRESULT, LPCWSTR>(
      webview2::iidAddScriptCompletedHandler, [&shell](HRESULT scriptError, LPCWSTR) {
        if (FAILED(scriptError) || !shell.view) {
          failWebView(shell);
        } else {
          loadFirstContent(shell);
        }
        return S_OK;
      });
  if (FAILED(shell.view->AddScriptToExecuteOnDocumentCreated(wideFromUtf8(injectedScript()).c_str(),
                                                             scriptAdded.get())))
    failWebView(shell);
  return S_OK;
}

HRESULT onEnvironment(Shell& shell, HRESULT error, webview2::Environment* environment) {
  if (FAILED(error) || environment == nullptr) {
    failWebView(shell, error);
    return S_OK;
  }
  shell.environment = ComRef<webview2::Environment>::borrow(environment);
  auto created = makeHandler<webview2::ControllerCompletedHandler, HRESULT, webview2::Controller*>(
      webview2::iidControllerCompletedHandler,
      [&shell](HRESULT controllerError, webview2::Controller* controller) {
        return onController(shell, controllerError, controller);
      });
  if (FAILED(environment->CreateCoreWebView2Controller(shell.window, created.get())))
    failWebView(shell);
  return S_OK;
}

void createWebView(Shell& shell) {
  SetEnvironmentVariableW(viewBackgroundVariable,
                          wideFromUtf8("FF" + hexDigits(viewBackground)).c_str());
  auto created =
      makeHandler<webview2::EnvironmentCompletedHandler, HRESULT, webview2::Environment*>(
          webview2::iidEnvironmentCompletedHandler,
          [&shell](HRESULT error, webview2::Environment* environment) {
            return onEnvironment(shell, error, environment);
          });
  auto options = std::make_unique<Options>();
  ComRef<webview2::EnvironmentOptions> ownedOptions(options.release());
  const HRESULT started =
      startEnvironment(shell.options.executable, shell.options.dataFolder / L"webview",
                       ownedOptions.get(), created.get());
  if (FAILED(started)) throw webViewFailure(started);
}

struct ComApartment {
  bool started = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  ~ComApartment() {
    if (started) CoUninitialize();
  }
};

// No standard error, or the NUL device: a character device that is no console.
bool errorReachesNobody(HANDLE error) {
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return true;
  DWORD mode = 0;
  return GetFileType(error) == FILE_TYPE_CHAR && !GetConsoleMode(error, &mode);
}

}  // namespace

bool activateRunningInstance() {
  HWND existing = FindWindowW(wideFromUtf8(windowClass).c_str(), nullptr);
  if (existing == nullptr) return false;
  ShowWindow(existing, SW_RESTORE);
  SetForegroundWindow(existing);
  return true;
}

void reportFailure(const char* text) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (!errorReachesNobody(error)) {
    const std::string line = std::string(text) + "\n";
    DWORD written = 0;
    if (WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return;
  }
  // A program started from the desktop has no standard error, and one started with it on NUL
  // might as well have none: tell the user in a box. The window that went posted the end of the
  // event loop, which would close the box at once: it is taken off the queue first.
  MSG quit{};
  PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  const std::wstring message = L"Corvane could not start: " + wideFromUtf8(text);
  MessageBoxW(nullptr, message.c_str(), wideFromUtf8(windowTitle).c_str(), MB_OK | MB_ICONERROR);
}

bool initToolkit(int&, char**&) {
  using SetContextFunction = BOOL(WINAPI*)(HANDLE);
  auto setContext = reinterpret_cast<SetContextFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  const auto perMonitorV2 = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
  if (!setContext || !setContext(perMonitorV2)) SetProcessDPIAware();
  return true;
}

int runShell(const ShellOptions& options) {
  ComApartment apartment;
  Shell shell;
  shell.options = options;
  theShell = &shell;
  struct Forget {
    ~Forget() { theShell = nullptr; }
  } forget;
  createWindow(shell);
  shell.events = std::make_shared<UserEventQueue>(
      [window = shell.window] { PostMessageW(window, userEventMessage, 0, 0); });

  const auto initialUrl = options.cliUrl ? options.cliUrl : discoverServerUrl(options.executable);
  const bool reachable = initialUrl && mayShowFirst(*initialUrl, options.cliUrl.has_value());
  if (reachable) shell.firstUrl = initialUrl;
  try {
    createWebView(shell);
  } catch (...) {
    DestroyWindow(shell.window);  // never shown; it goes before its icons do
    throw;
  }

  if (!options.cliUrl) {
    PollState state{initialUrl.value_or(""), initialUrl && proveServer(*initialUrl)};
    // Without a thread for it (a thread limit) the window stays on what it shows now.
    startDetachedThread([events = shell.events, executable = options.executable, state] {
      runPollLoop(executable, state, [&events](const std::optional<std::string>& url) {
        if (!url) return events->post({UserEvent::Kind::builtInPage, {}});
        return events->post({UserEvent::Kind::navigate, *url});
      });
    });
  }

  ShowWindow(shell.window, SW_SHOWNORMAL);
  UpdateWindow(shell.window);
  MSG message{};
  int status = 0;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  status = static_cast<int>(message.wParam);
  shell.events->close();
  if (shell.webViewFailed) {
    if (IsWindow(shell.window)) DestroyWindow(shell.window);
    throw webViewFailure(shell.webViewError);
  }
  return status;
}

}  // namespace corvane::shell
