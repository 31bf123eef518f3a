// The project's own declarations of the WebView2 COM interfaces the Windows shell uses, written
// from the public ABI (interface IDs, slot order, parameter types). Only what the shell calls is
// named; the slots before it are declared as placeholders so every method sits in its slot. No
// placeholder is ever called. Strings are UTF-16; out-strings are freed with CoTaskMemFree.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <cstdint>

namespace corvane::shell::webview2 {

// Receipt for an event subscription: the add method fills it in, and the matching remove method
// takes it back by value.
struct EventToken {
  std::int64_t value;
};

// Memory order A, R, G, B.
struct Color {
  // The struct is passed by value to the runtime, so the order and the size of these four bytes
  // are part of the ABI. An opaque colour has a at 255.
  BYTE a;
  BYTE r;
  BYTE g;
  BYTE b;
};

// The fixed 32-bit type keeps the argument at the size the ABI expects, whatever the compiler
// would choose.
enum MoveFocusReason : std::int32_t { moveFocusProgrammatic = 0 };

// {B96D755E-0319-4E92-A296-23436F46A1FC} and the others, as the runtime knows them.
inline constexpr IID iidEnvironment = {
    0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
// The first three groups of an ID are written as numbers and the last two byte by byte, so A296 in
// the ID above becomes 0xA2, 0x96. A wrong digit does not fail to compile; QueryInterface just
// stops matching.
inline constexpr IID iidController = {
    0x4D00C0D1, 0x9434, 0x4EB6, {0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F}};
// Passed to QueryInterface on a Controller to reach Controller2. A runtime without that interface
// refuses, so the result has to be checked.
inline constexpr IID iidController2 = {
    0xC979903E, 0xD4CA, 0x4228, {0x92, 0xEB, 0x47, 0xEE, 0x3F, 0xA9, 0x6E, 0xAB}};
inline constexpr IID iidWebView = {
    0x76ECEACB, 0x0462, 0x4D94, {0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E}};
// This ID and the handler IDs below belong to interfaces the shell implements: its objects'
// QueryInterface compares against them when the runtime asks.
inline constexpr IID iidEnvironmentOptions = {
    0x2FDE08A8, 0x1E9A, 0x4766, {0x8C, 0x05, 0x95, 0xA9, 0xCE, 0xB9, 0xD1, 0xC5}};
inline constexpr IID iidEnvironmentCompletedHandler = {
    0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
inline constexpr IID iidControllerCompletedHandler = {
    0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
inline constexpr IID iidWebMessageReceivedHandler = {
    0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
inline constexpr IID iidAddScriptCompletedHandler = {
    0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};

// Declared ahead because the handlers below name these types before their definitions; pointers
// need no more than that.
struct WebView;
struct Controller;
struct Environment;
struct WebMessageReceivedEventArgs;

// Handlers the shell implements: IUnknown plus one Invoke in slot 3.
struct EnvironmentCompletedHandler : IUnknown {
  // The result may be used only if errorCode reports success. By COM's rules the pointer is lent
  // for the call, so a handler that keeps it must call AddRef. The same holds for the controller
  // below.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, Environment* result) = 0;
};
struct ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, Controller* result) = 0;
};
struct WebMessageReceivedHandler : IUnknown {
  // Both pointers are lent for the length of the call; text that is needed later has to be taken
  // out of args before returning.
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, WebMessageReceivedEventArgs* args) = 0;
};
struct AddScriptCompletedHandler : IUnknown {
  // The id names the added script, and is likewise lent for the call only.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};

// ICoreWebView2EnvironmentOptions, implemented by the shell; the runtime calls the getters.
struct EnvironmentOptions : IUnknown {
  // The runtime frees the string a getter returns, so an implementation has to allocate it with
  // CoTaskMemAlloc and not hand out a pointer to its own storage.
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;      // 3
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;      // 4
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;                        // 5
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;                        // 6
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;  // 8
  // Slots 9 and 10. BOOL is a 32-bit integer, so writing a one-byte bool through the pointer would
  // leave three bytes unset.
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

// ICoreWebView2Environment: slot 3 only.
struct Environment : IUnknown {
  // IUnknown fills slots 0 to 2, so the first method declared here lands in slot 3. A virtual
  // destructor in any of these interfaces would take a slot and shift what follows. The call
  // returns before the controller exists; the handler receives it.
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parentWindow, ControllerCompletedHandler* handler) = 0;  // 3
};

// ICoreWebView2Controller, slots 3 to 25.
struct Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;   // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;        // 5
  // The rectangle lies in the client area of the parent window and is passed by value. The view
  // does not follow its parent's size by itself, so this is needed after each resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;         // 6
  // A placeholder has no parameters because only its place in the table counts. Before one can be
  // called it needs its real parameter list; with the wrong one, caller and callee disagree about
  // the arguments.
  virtual HRESULT STDMETHODCALLTYPE slot7() = 0;                         // get_ZoomFactor
  virtual HRESULT STDMETHODCALLTYPE slot8() = 0;                         // put_ZoomFactor
  virtual HRESULT STDMETHODCALLTYPE slot9() = 0;                         // add_ZoomFactorChanged
  virtual HRESULT STDMETHODCALLTYPE slot10() = 0;                        // remove_ZoomFactorChanged
  virtual HRESULT STDMETHODCALLTYPE slot11() = 0;                        // SetBoundsAndZoomFactor
  // Moves keyboard focus into the web content; focusing the parent window alone does not do that.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;  // 12
  virtual HRESULT STDMETHODCALLTYPE slot13() = 0;  // add_MoveFocusRequested
  virtual HRESULT STDMETHODCALLTYPE slot14() = 0;  // remove_MoveFocusRequested
  virtual HRESULT STDMETHODCALLTYPE slot15() = 0;  // add_GotFocus
  virtual HRESULT STDMETHODCALLTYPE slot16() = 0;  // remove_GotFocus
  virtual HRESULT STDMETHODCALLTYPE slot17() = 0;  // add_LostFocus
  virtual HRESULT STDMETHODCALLTYPE slot18() = 0;  // remove_LostFocus
  virtual HRESULT STDMETHODCALLTYPE slot19() = 0;  // add_AcceleratorKeyPressed
  virtual HRESULT STDMETHODCALLTYPE slot20() = 0;  // remove_AcceleratorKeyPressed
  virtual HRESULT STDMETHODCALLTYPE slot21() = 0;  // get_ParentWindow
  virtual HRESULT STDMETHODCALLTYPE slot22() = 0;  // put_ParentWindow
  // To be called when the parent window moves, since the runtime places popups and similar windows
  // by screen position and does not notice the move itself.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;  // 23
  // Shuts the view down. Releasing the last reference is not a substitute for calling it at a
  // chosen moment.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                              // 24
  // The returned pointer carries a reference that the caller must release.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** webView) = 0;  // 25
};

// ICoreWebView2Controller2: the base's slots, then 26 and 27.
struct Controller2 : Controller {
  // Continues at slot 26 because single inheritance puts the base's table first. Adding a method
  // to Controller would therefore shift both of these.
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* value) = 0;  // 26
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color value) = 0;   // 27
};

// ICoreWebView2, slots 3 to 35.
struct WebView : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE slot3() = 0;                                // get_Settings
  virtual HRESULT STDMETHODCALLTYPE slot4() = 0;                                // get_Source
  // Starts the load and returns at once, so success here does not mean that the page has loaded.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                  // 5
  // Takes the document itself, not an address, which suits a page built into the program.
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE slot7() = 0;   // add_NavigationStarting
  virtual HRESULT STDMETHODCALLTYPE slot8() = 0;   // remove_NavigationStarting
  virtual HRESULT STDMETHODCALLTYPE slot9() = 0;   // add_ContentLoading
  virtual HRESULT STDMETHODCALLTYPE slot10() = 0;  // remove_ContentLoading
  virtual HRESULT STDMETHODCALLTYPE slot11() = 0;  // add_SourceChanged
  virtual HRESULT STDMETHODCALLTYPE slot12() = 0;  // remove_SourceChanged
  virtual HRESULT STDMETHODCALLTYPE slot13() = 0;  // add_HistoryChanged
  virtual HRESULT STDMETHODCALLTYPE slot14() = 0;  // remove_HistoryChanged
  virtual HRESULT STDMETHODCALLTYPE slot15() = 0;  // add_NavigationCompleted
  virtual HRESULT STDMETHODCALLTYPE slot16() = 0;  // remove_NavigationCompleted
  virtual HRESULT STDMETHODCALLTYPE slot17() = 0;  // add_FrameNavigationStarting
  virtual HRESULT STDMETHODCALLTYPE slot18() = 0;  // remove_FrameNavigationStarting
  virtual HRESULT STDMETHODCALLTYPE slot19() = 0;  // add_FrameNavigationCompleted
  virtual HRESULT STDMETHODCALLTYPE slot20() = 0;  // remove_FrameNavigationCompleted
  virtual HRESULT STDMETHODCALLTYPE slot21() = 0;  // add_ScriptDialogOpening
  virtual HRESULT STDMETHODCALLTYPE slot22() = 0;  // remove_ScriptDialogOpening
  virtual HRESULT STDMETHODCALLTYPE slot23() = 0;  // add_PermissionRequested
  virtual HRESULT STDMETHODCALLTYPE slot24() = 0;  // remove_PermissionRequested
  virtual HRESULT STDMETHODCALLTYPE slot25() = 0;  // add_ProcessFailed
  virtual HRESULT STDMETHODCALLTYPE slot26() = 0;  // remove_ProcessFailed
  // The script runs in documents created after it was added, ahead of their own scripts. Adding is
  // asynchronous: a page that needs the script should be loaded only once the handler has been
  // invoked.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR javaScript, AddScriptCompletedHandler* handler) = 0;  // 27
  virtual HRESULT STDMETHODCALLTYPE slot28() = 0;  // RemoveScriptToExecuteOnDocumentCreated
  // The completion handler (ICoreWebView2ExecuteScriptCompletedHandler) may be null.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript, IUnknown* handler) = 0;  // 29
  virtual HRESULT STDMETHODCALLTYPE slot30() = 0;  // CapturePreview
  virtual HRESULT STDMETHODCALLTYPE slot31() = 0;  // Reload
  virtual HRESULT STDMETHODCALLTYPE slot32() = 0;  // PostWebMessageAsJson
  virtual HRESULT STDMETHODCALLTYPE slot33() = 0;  // PostWebMessageAsString
  // The runtime holds a reference to the handler while it is subscribed, so the handler must not
  // rely on objects that die sooner.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedHandler* handler,
                                                           EventToken* token) = 0;    // 34
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken token) = 0;  // 35
};

// ICoreWebView2WebMessageReceivedEventArgs, slots 3 to 5.
struct WebMessageReceivedEventArgs : IUnknown {
  // Address of the document that posted the message, which lets a receiver tell its own page from
  // others.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;              // 3
  // Works for a message of any kind; a posted string comes back as JSON, with its quotes and
  // escapes.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;      // 4
  // Gives the bare text of a posted string and fails for other values, so the result has to be
  // checked before the text is read.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;  // 5
};

// The loader's export (WebView2Loader.dll) and the runtime client's (EmbeddedBrowserWebView.dll).
using CreateEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder,
                                                              PCWSTR userDataFolder,
                                                              EnvironmentOptions* options,
                                                              EnvironmentCompletedHandler* handler);
using CreateEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(bool checkRunningInstance,
                                                           int runtimeType, PCWSTR userDataFolder,
                                                           IUnknown* options,
                                                           EnvironmentCompletedHandler* handler);

}  // namespace corvane::shell::webview2
