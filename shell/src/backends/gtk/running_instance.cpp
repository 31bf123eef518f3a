/*
 * Finds the window of a shell that is already running and brings it forward, speaking plain Xlib
 * on a connection of its own. The window tree is searched for the shell's class; the match is then
 * unmaximized, mapped and raised. Focus is asked of the window manager if one runs and set
 * directly if not. The error handler must be in place before the search, because windows of other
 * programs can vanish at any moment.
 */
#include "backends/shell.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <memory>
#include <optional>

namespace corvane::shell {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// A window that vanished or refuses a request must not end this process.
int ignoreXError(Display*, XErrorEvent*) {
  // Xlib's default handler ends the process. The value returned here is ignored.
  return 0;
}

bool hasClass(Display* display, Window window) {
  XClassHint hint{};
  // Zero means the window has no class, or is already gone.
  if (XGetClassHint(display, window, &hint) == 0) return false;
  const bool match = hint.res_class != nullptr && std::strcmp(hint.res_class, windowClass) == 0;
  // Xlib allocates the two strings separately, so each is freed by itself, and only after the
  // comparison.
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return match;
}

// Depth-first over the window tree: with a window manager the client window sits inside a
// frame, without one it is a child of the root.
std::optional<Window> findByClass(Display* display, Window parent, int depth) {
  Window root = 0;
  Window parentOfParent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, parent, &root, &parentOfParent, &children, &count) == 0)
    return std::nullopt;
  std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
  // All children are checked before any is descended into, so a match close to the parent wins
  // over a deeper one.
  for (unsigned int i = 0; i < count; ++i)
    if (hasClass(display, children[i])) return children[i];
  // Starting at 2 from the root, the search reaches three levels: the root's children, their
  // children and one level more. The limit keeps it out of the deep widget trees of other
  // programs.
  if (depth > 0) {
    for (unsigned int i = 0; i < count; ++i)
      if (auto found = findByClass(display, children[i], depth - 1)) return found;
  }
  return std::nullopt;
}

// Sends a request about the window to the root window. The two substructure masks are how a window
// manager receives such messages.
void sendToWindowManager(Display* display, Window window, const char* type, long a0, long a1,
                         long a2) {
  // Zeroed so that the data fields not set below go out as 0.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, type, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = a0;
  event.xclient.data.l[1] = a1;
  event.xclient.data.l[2] = a2;
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// A window manager that follows the EWMH convention keeps one window id in this root property.
// Exactly one item therefore counts as yes, while a missing property gives 0 items.
bool windowManagerRuns(Display* display) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                        XA_WINDOW, &type, &format, &items, &after, &data);
  if (data != nullptr) XFree(data);
  return status == Success && items == 1;
}

}  // namespace

// False means that no display could be opened or no window has the class. True means that the
// requests were sent, not that the window manager granted them.
bool activateRunningInstance() {
  DisplayHandle display(XOpenDisplay(nullptr));
  if (!display) return false;
  XSetErrorHandler(ignoreXError);
  auto* dpy = display.get();
  auto window = findByClass(dpy, DefaultRootWindow(dpy), 2);
  if (!window) return false;

  constexpr long removeState = 0;
  constexpr long fromApplication = 1;
  // One message can carry two states, so both directions of maximizing are removed together.
  sendToWindowManager(dpy, *window, "_NET_WM_STATE", removeState,
                      static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                      static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False)));
  // Mapping brings a minimized window back to its normal state.
  XMapRaised(dpy, *window);
  if (windowManagerRuns(dpy)) {
    sendToWindowManager(dpy, *window, "_NET_ACTIVE_WINDOW", fromApplication, CurrentTime, 0);
  } else {
    XWindowAttributes attributes{};
    // The X server answers a focus request for a window that is not viewable with an error, so the
    // state is checked first.
    if (XGetWindowAttributes(dpy, *window, &attributes) != 0 && attributes.map_state == IsViewable)
      XSetInputFocus(dpy, *window, RevertToParent, CurrentTime);
  }
  // Waits until the server has handled the requests, so that their errors still reach ignoreXError
  // before the connection closes.
  XSync(dpy, False);
  return true;
}

}  // namespace corvane::shell
