// A stand-in for WebView2Loader.dll, for running the Windows shell where no WebView2 runtime
// exists (Wine). It gives the shell an environment, a controller and a web view that show
// nothing, writes every call the shell makes as one line to the file named by
// CORVANE_FAKE_WEBVIEW_LOG, and lets a test play the page: a WM_COPYDATA with UTF-8 text sent to
// its message window (class "CorvaneFakeWebView") arrives at the shell as a web message.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "backends/win32/webview2.h"
#include "os/win32_text.h"

namespace {

using namespace corvane::shell;
using win32::utf8FromWide;

// Numbers from WM_APP up are left to applications, so this cannot clash with WM_COPYDATA or
// another system message.
constexpr UINT invokeMessage = WM_APP + 7;

// Opens and closes the file for every line and shares it for reading and writing, so a test can
// read the log while the shell runs. FILE_APPEND_DATA puts each write at the end. Without the
// variable, or when the file cannot be opened, the line is dropped silently.
void log(const std::string& line) {
  wchar_t path[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"CORVANE_FAKE_WEBVIEW_LOG", path, MAX_PATH) == 0) return;
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// A null pointer is spelled out, so that an argument left out differs in the log from an empty
// one.
std::string text(LPCWSTR value) {
  return value ? utf8FromWide(value) : std::string("(null)");
}

// Reference counting for the fake objects; they live as long as the process in practice.
template <typename Interface>
struct Counted : Interface {
  std::atomic<ULONG> count{1};
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }
  // Reaching zero deletes nothing: the objects derived from this are globals or, for FakeArgs, on
  // the stack.
  ULONG STDMETHODCALLTYPE Release() override { return --count; }
};

// Fills one vtable position with a method that only reports E_NOTIMPL. The number is the position,
// with QueryInterface, AddRef and Release as 0 to 2: Navigate follows slots 3 and 4 and is
// therefore 5. Giving a slot's method a real body must keep that position.
#define FAKE_SLOT(n)                             \
  HRESULT STDMETHODCALLTYPE slot##n() override { \
    return E_NOTIMPL;                            \
  }

// Lives on the stack of fakeProcedure for one Invoke, so a pointer kept beyond that call dangles,
// whatever its reference count.
struct FakeArgs final : Counted<webview2::WebMessageReceivedEventArgs> {
  std::wstring message;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
    *value = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
    *value = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
    // The string goes out as COM task memory, which the receiver frees with CoTaskMemFree. The
    // size includes the closing zero: "min" takes 4 wide characters, 8 bytes.
    const std::size_t bytes = (message.size() + 1) * sizeof(wchar_t);
    *value = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    memcpy(*value, message.c_str(), bytes);
    return S_OK;
  }
};

struct FakeView final : Counted<webview2::WebView> {
  // Holds one handler with a reference of its own; null means nobody listens, and fakeProcedure
  // then refuses page messages.
  webview2::WebMessageReceivedHandler* messages = nullptr;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (IsEqualIID(riid, webview2::iidWebView) || IsEqualIID(riid, IID_IUnknown)) {
      *object = this;
      // A pointer handed out by QueryInterface carries its own reference, which the receiver has
      // to release.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  FAKE_SLOT(3)
  FAKE_SLOT(4)
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    log("navigate " + text(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    const std::string page = text(html);
    // One word instead of the page keeps HTML with line breaks to a single log line. The built-in
    // page is recognised by this phrase, so a change of its wording must be made here too.
    log(std::string("html ") +
        (page.find("No active session") != std::string::npos ? "builtin" : "other"));
    return S_OK;
  }
  FAKE_SLOT(7)
  FAKE_SLOT(8)
  FAKE_SLOT(9)
  FAKE_SLOT(10)
  FAKE_SLOT(11)
  FAKE_SLOT(12)
  FAKE_SLOT(13)
  FAKE_SLOT(14)
  FAKE_SLOT(15)
  FAKE_SLOT(16)
  FAKE_SLOT(17)
  FAKE_SLOT(18)
  FAKE_SLOT(19)
  FAKE_SLOT(20)
  FAKE_SLOT(21)
  FAKE_SLOT(22)
  FAKE_SLOT(23)
  FAKE_SLOT(24)
  FAKE_SLOT(25)
  FAKE_SLOT(26)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, webview2::AddScriptCompletedHandler* handler) override;
  FAKE_SLOT(28)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown*) override {
    // The script is only written down; the completion handler, the unnamed argument, is never
    // called.
    log("execute " + text(script));
    return S_OK;
  }
  FAKE_SLOT(30)
  FAKE_SLOT(31)
  FAKE_SLOT(32)
  FAKE_SLOT(33)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(webview2::WebMessageReceivedHandler* handler,
                                                   webview2::EventToken* token) override {
    handler->AddRef();
    messages = handler;
    // A fixed token, so the log shows on removal whether the shell passed back the one it was
    // given.
    token->value = 42;
    log("add_WebMessageReceived");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(webview2::EventToken token) override {
    log("remove_WebMessageReceived " + std::to_string(token.value));
    // The token is logged but not compared: any value gives up the reference taken in
    // add_WebMessageReceived.
    if (messages) messages->Release();
    messages = nullptr;
    return S_OK;
  }
};

struct FakeController final : Counted<webview2::Controller2> {
  // Set by the exported function before the environment is handed out, so get_CoreWebView2 can
  // rely on it.
  FakeView* view = nullptr;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (IsEqualIID(riid, webview2::iidController) || IsEqualIID(riid, webview2::iidController2) ||
        IsEqualIID(riid, IID_IUnknown)) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Answers TRUE whatever put_IsVisible was given; the values the shell sets appear only in the
  // log.
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    *visible = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    log("visible " + std::to_string(visible));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    *bounds = {};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    log("bounds " + std::to_string(bounds.left) + " " + std::to_string(bounds.top) + " " +
        std::to_string(bounds.right) + " " + std::to_string(bounds.bottom));
    return S_OK;
  }
  FAKE_SLOT(7)
  FAKE_SLOT(8)
  FAKE_SLOT(9)
  FAKE_SLOT(10)
  FAKE_SLOT(11)
  HRESULT STDMETHODCALLTYPE MoveFocus(webview2::MoveFocusReason) override { return S_OK; }
  FAKE_SLOT(13)
  FAKE_SLOT(14)
  FAKE_SLOT(15)
  FAKE_SLOT(16)
  FAKE_SLOT(17)
  FAKE_SLOT(18)
  FAKE_SLOT(19)
  FAKE_SLOT(20)
  FAKE_SLOT(21)
  FAKE_SLOT(22)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    log("close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(webview2::WebView** result) override {
    view->AddRef();
    *result = view;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(webview2::Color* colour) override {
    *colour = {};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(webview2::Color colour) override {
    // Alpha comes first: "background 255 1 2 3" is an opaque colour with red 1, green 2 and blue
    // 3.
    log("background " + std::to_string(colour.a) + " " + std::to_string(colour.r) + " " +
        std::to_string(colour.g) + " " + std::to_string(colour.b));
    return S_OK;
  }
};

struct FakeEnvironment final : Counted<webview2::Environment> {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (IsEqualIID(riid, webview2::iidEnvironment) || IsEqualIID(riid, IID_IUnknown)) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, webview2::ControllerCompletedHandler* handler) override;
};

// One of each per process: every request for an environment, controller or view hands out these
// same objects.
FakeView theView;
FakeController theController;
FakeEnvironment theEnvironment;
HWND messageWindow = nullptr;

// Completion handlers run later, from the message loop, as the runtime's do.
struct Pending {
  // Travels in the message's WPARAM and tells fakeProcedure which handler type the untyped pointer
  // has.
  enum Kind { environment, controller, script } kind;
  IUnknown* handler;
};

// The reference taken here keeps the handler alive until fakeProcedure has invoked it, even if the
// shell lets go of it as soon as its call returns. The message is delivered only once the thread
// that created the window runs its message loop.
void later(Pending::Kind kind, IUnknown* handler) {
  handler->AddRef();
  PostMessageW(messageWindow, invokeMessage, static_cast<WPARAM>(kind),
               reinterpret_cast<LPARAM>(handler));
}

HRESULT STDMETHODCALLTYPE FakeView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, webview2::AddScriptCompletedHandler* handler) {
  const std::string body = text(script);
  log(std::string("script ") +
      (body.find("chrome.webview") != std::string::npos ? "bridge" : "other"));
  later(Pending::script, handler);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeEnvironment::CreateCoreWebView2Controller(
    HWND parent, webview2::ControllerCompletedHandler* handler) {
  // The parent's window class goes into the log, which shows the window the shell wants its
  // controller in.
  wchar_t name[64] = {};
  GetClassNameW(parent, name, 64);
  log("controller " + utf8FromWide(name));
  later(Pending::controller, handler);
  return S_OK;
}

// Plays the runtime's part on the shell's thread: it runs the completion handlers queued by
// later() and turns WM_COPYDATA into web messages.
LRESULT CALLBACK fakeProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == invokeMessage) {
    auto* handler = reinterpret_cast<IUnknown*>(lParam);
    // The kind must match the handler that was queued with it: the cast is unchecked, and a wrong
    // pairing would call Invoke through the wrong interface.
    switch (static_cast<Pending::Kind>(wParam)) {
      case Pending::environment:
        static_cast<webview2::EnvironmentCompletedHandler*>(handler)->Invoke(S_OK, &theEnvironment);
        break;
      case Pending::controller:
        static_cast<webview2::ControllerCompletedHandler*>(handler)->Invoke(S_OK, &theController);
        break;
      case Pending::script:
        static_cast<webview2::AddScriptCompletedHandler*>(handler)->Invoke(S_OK, L"1");
        break;
    }
    // Gives back the reference taken in later(), only after Invoke has returned.
    handler->Release();
    return 0;
  }
  if (message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    // FALSE tells the sender that the shell has no message handler registered at this moment.
    if (!theView.messages) return FALSE;
    FakeArgs args;
    // The length comes from cbData in bytes, so the sender's text needs no closing zero, and one
    // that is counted would become part of the message.
    args.message =
        win32::wideFromUtf8(std::string_view(static_cast<const char*>(data->lpData), data->cbData));
    // Runs inside the sender's SendMessage, so the shell's handler has returned by the time the
    // sender sees TRUE.
    theView.messages->Invoke(&theView, &args);
    return TRUE;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

// The entry point the shell looks for in the loader. It logs the arguments, creates the message
// window and queues the handler, which receives the environment; from there the shell asks for the
// controller and then the view.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserFolder, PCWSTR userDataFolder,
                                             webview2::EnvironmentOptions* options,
                                             webview2::EnvironmentCompletedHandler* handler) {
  if (handler == nullptr) return E_POINTER;
  LPWSTR arguments = nullptr;
  LPWSTR language = nullptr;
  // The getters return task memory, freed below after logging. Without options both pointers stay
  // null, which is logged as "(null)" and which CoTaskMemFree accepts.
  if (options) {
    options->get_AdditionalBrowserArguments(&arguments);
    options->get_Language(&language);
  }
  log("environment folder=" + text(browserFolder) + " data=" + text(userDataFolder));
  log("arguments " + text(arguments));
  log("language " + text(language));
  CoTaskMemFree(arguments);
  CoTaskMemFree(language);

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = fakeProcedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"CorvaneFakeWebView";
  // The result is ignored because a second call finds the class already registered, which is all
  // that CreateWindowExW needs.
  RegisterClassExW(&windowClass);
  // A message-only window is never visible and is skipped when top-level windows are enumerated; a
  // test has to search for it under HWND_MESSAGE.
  messageWindow = CreateWindowExW(0, L"CorvaneFakeWebView", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
  if (messageWindow == nullptr) return E_FAIL;
  theController.view = &theView;
  // Must follow the window's creation, since later() posts to messageWindow.
  later(Pending::environment, handler);
  return S_OK;
}
