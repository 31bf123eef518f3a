/*
 * Runs the shell's window on GTK: an undecorated window around one WebKitGTK view that shows the
 * server's page or the built-in one. runShell keeps a single Shell on its stack and passes its
 * address to the signal and idle callbacks, so it must outlive the main loop. Messages from the
 * page and addresses from the poll thread are posted to the event queue, and handleNextEvent takes
 * them on the main loop, where GTK may be called. The window has to exist before the view that
 * goes into it. The user's close and a stop signal both end in closeWindow, which saves the place
 * and quits the loop.
 */
#include "backends/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backends/gtk/gtk_notifications.h"
#include "util/threads.h"
#include "webview/resources.h"
#include "window/close_notice.h"
#include "window/commands.h"
#include "window/discovery.h"
#include "window/fit.h"
#include "window/icon.h"
#include "window/poll.h"
#include "window/user_event.h"

namespace corvane::shell {
namespace {

// Serves both as the detail of the script-message-received signal and as the registered handler's
// name. The two must agree, and the page reaches the handler under the same name in
// window.webkit.messageHandlers.
constexpr const char* bridgeName = "corvane";

template <typename T>
struct GObjectUnref {
  // unique_ptr does not call its deleter for null, so a failed constructor call needs no check
  // here.
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectHandle = std::unique_ptr<T, GObjectUnref<T>>;

// State shared by the callbacks. The window and view pointers own nothing: GTK holds the toplevel
// until runShell destroys it, and the window holds the view as its child.
struct Shell {
  ShellOptions options;
  std::shared_ptr<UserEventQueue> events;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Time of the last button press in the view, which the window manager wants with a move or
  // resize. Until the first press it is GDK_CURRENT_TIME, meaning no particular event.
  guint32 lastPressTime = GDK_CURRENT_TIME;
  // Set by the first close and never cleared, so that a second close request does nothing.
  bool closing = false;
};

// Device pixels per logical pixel, at least 1 because placeWindow divides by it.
int scaleOf(GtkWindow* window) {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

// An unrealized window has no GdkWindow yet and reports no state bits, so it counts as neither
// minimized nor maximized.
GdkWindowState windowState(Shell& shell) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(shell.window));
  return gdkWindow ? gdk_window_get_state(gdkWindow) : GdkWindowState{};
}

// GDK reports monitors in logical pixels; each is multiplied by its own scale factor to match the
// device pixels of the saved geometry. A 1920 x 1080 area at scale 2 becomes 3840 x 2160. The
// products are taken in 64 bits so that they cannot overflow int.
std::vector<ScreenRect> monitorRects(GdkDisplay* display) {
  std::vector<ScreenRect> rects;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    rects.push_back({static_cast<std::int64_t>(area.x) * scale,
                     static_cast<std::int64_t>(area.y) * scale,
                     static_cast<std::int64_t>(area.width) * scale,
                     static_cast<std::int64_t>(area.height) * scale});
  }
  return rects;
}

// Places the unshown window at its saved geometry (or the default size), kept on a monitor.
void placeWindow(Shell& shell) {
  const int scale = scaleOf(shell.window);
  const auto& saved = shell.options.savedGeometry;
  auto monitors = monitorRects(gtk_widget_get_display(GTK_WIDGET(shell.window)));
  // Fitting is done in device pixels and GTK is given logical ones. At scale 2 the default 560 x
  // 860 becomes 1120 x 1720 here, and is divided back to 560 x 860 below if the monitor has room
  // for it.
  ScreenRect rect{0, 0, std::int64_t{defaultWidth} * scale, std::int64_t{defaultHeight} * scale};
  if (saved) {
    rect = {saved->x, saved->y, saved->w, saved->h};
  } else if (!monitors.empty()) {
    // With nothing saved, the corner of the first monitor only serves to choose the monitor that
    // limits the size; the window is not moved there.
    rect.x = monitors.front().x;
    rect.y = monitors.front().y;
  }
  auto monitor = nearestMonitor(monitors, rect);
  // Without a monitor to fit to, the wanted rectangle is used as it is.
  const auto fitted = monitor ? fitToMonitor(*monitor, rect) : FitResult{rect, false, false};
  const auto& size = fitted.resized ? fitted.rect : rect;
  gtk_window_set_default_size(shell.window, static_cast<int>(size.w / scale),
                              static_cast<int>(size.h / scale));
  // Without saved geometry the position stays the system's choice.
  if (saved) {
    gtk_window_move(shell.window, static_cast<int>(fitted.rect.x / scale),
                    static_cast<int>(fitted.rect.y / scale));
  }
}

void saveGeometry(Shell& shell) {
  const auto state = windowState(shell);
  // A minimized or maximized window has no normal place to record, so the geometry saved earlier
  // stays in force.
  if (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED)) return;
  const int scale = scaleOf(shell.window);
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(shell.window, &x, &y);
  gtk_window_get_size(shell.window, &w, &h);
  // Stored in device pixels, the unit placeWindow expects: a 560 x 860 window at scale 2 is
  // written as 1120 x 1720. Sizes are held at 0 or above because a negative int would turn into a
  // huge unsigned value.
  writeGeometry(shell.options.dataFolder,
                {x * scale, y * scale, static_cast<std::uint32_t>(std::max(0, w * scale)),
                 static_cast<std::uint32_t>(std::max(0, h * scale))});
}

// Said once, as the window vanishes: the server the window showed keeps running.
void tellTheServerKeepsRunning(Shell& shell) {
  // The address is null while the view has loaded nothing, and an empty string is passed on in its
  // place.
  const char* uri = webkit_web_view_get_uri(shell.view);
  const auto text =
      takeCloseNotice(shell.options.dataFolder, shell.options.executable, uri ? uri : "");
  if (!text) return;
  std::fprintf(stderr, "%s\n", text->c_str());
  // The main loop does not turn while this runs, so the hide request is flushed by hand. The
  // window then goes from the screen without waiting for the notification call.
  gtk_widget_hide(GTK_WIDGET(shell.window));
  gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(shell.window)));
  showDesktopNotification(closeNoticeTitle, *text);
}

// The user's close (the page's button, the window manager's close) and a stop request (a signal
// from the controller or the terminal) both save the place; only the user's says what stays.
enum class CloseCause { user, stopRequest };

void closeWindow(Shell& shell, CloseCause cause) {
  // Closing can be asked for again before the loop has ended, for example by a second Ctrl-C. The
  // guard keeps the geometry from being written twice and the notice from being shown twice.
  if (shell.closing) return;
  shell.closing = true;
  // Must come before the notice, which hides the window: position and size are read while it is
  // still on the screen.
  saveGeometry(shell);
  shell.events->close();
  if (cause == CloseCause::user) tellTheServerKeepsRunning(shell);
  // Only ends the loop. runShell destroys the window once gtk_main has returned.
  gtk_main_quit();
}

// Pointer position in root window coordinates, as the begin-drag calls expect. It is read when the
// command runs, because the page's command brings no coordinates that are used here.
void pointerPosition(Shell& shell, int& x, int& y) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(shell.window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gdk_device_get_position(pointer, nullptr, &x, &y);
}

GdkWindowEdge gdkEdge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::north:
      return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::south:
      return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::east:
      return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::west:
      return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::northEast:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::northWest:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::southEast:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::southWest:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
  }
  // Reached only for a value outside the enumeration, since every named edge returns above.
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// Tries the polite way first: a visible, unminimized window is presented, and the function ends if
// the window is active. GTK learns of activation from focus events, so a present that has only
// just been sent may not show yet, and the stronger steps below then run as well.
void refocus(Shell& shell) {
  auto isForeground = [&] { return gtk_window_is_active(shell.window); };
  const bool minimized = windowState(shell) & GDK_WINDOW_STATE_ICONIFIED;
  if (gtk_widget_get_visible(GTK_WIDGET(shell.window)) && !minimized && !isForeground())
    gtk_window_present_with_time(shell.window, GDK_CURRENT_TIME);
  if (isForeground()) return;
  // Lifting it through the topmost layer gets it past focus-stealing prevention.
  gtk_window_set_keep_above(shell.window, TRUE);
  gtk_window_set_keep_above(shell.window, FALSE);
  // Null until the window is realized; there is nothing to raise or focus before that.
  if (GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(shell.window))) {
    gdk_window_show(gdkWindow);
    gdk_window_raise(gdkWindow);
    gdk_window_focus(gdkWindow, GDK_CURRENT_TIME);
  }
}

// Carries out one command on the main loop. A drag or resize is handed to the window manager,
// which follows the pointer from there until the button is released.
void runCommand(Shell& shell, const WindowCommand& command) {
  int x = 0, y = 0;
  switch (command.kind) {
    case CommandKind::minimize:
      gtk_window_iconify(shell.window);
      break;
    case CommandKind::toggleMaximize:
      if (gtk_window_is_maximized(shell.window))
        gtk_window_unmaximize(shell.window);
      else
        gtk_window_maximize(shell.window);
      break;
    case CommandKind::close:
      closeWindow(shell, CloseCause::user);
      break;
    case CommandKind::topOn:
      gtk_window_set_keep_above(shell.window, TRUE);
      break;
    case CommandKind::topOff:
      gtk_window_set_keep_above(shell.window, FALSE);
      break;
    case CommandKind::refocus:
      refocus(shell);
      break;
    case CommandKind::drag:
      pointerPosition(shell, x, y);
      // The press itself went to the web view, so its remembered time stands in for the event that
      // GTK would normally supply. The primary button is assumed for both drags.
      gtk_window_begin_move_drag(shell.window, GDK_BUTTON_PRIMARY, x, y, shell.lastPressTime);
      break;
    case CommandKind::resize:
      pointerPosition(shell, x, y);
      gtk_window_begin_resize_drag(shell.window, gdkEdge(command.edge), GDK_BUTTON_PRIMARY, x, y,
                                   shell.lastPressTime);
      break;
  }
}

// Server pages are loaded through here, the first one and later ones alike, so that the permission
// grant is not skipped. The built-in page needs no grant and goes through loadBuiltInPage.
void loadUri(Shell& shell, const std::string& uri) {
  grantBeforeLoad(shell.view, uri.c_str());
  webkit_web_view_load_uri(shell.view, uri.c_str());
}

void loadBuiltInPage(Shell& shell) {
  // The local string supplies the terminated text that c_str needs. With a null base address
  // WebKit treats the document as about:blank.
  const std::string page(builtinPage());
  webkit_web_view_load_html(shell.view, page.c_str(), nullptr);
}

// One queued event per call, so that each is handled on its own turn of the loop.
gboolean handleNextEvent(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  auto event = shell.events->take();
  // A call that finds the queue empty does nothing. G_SOURCE_REMOVE makes every idle source
  // one-shot; the queue's callback in runShell adds a new one.
  if (!event) return G_SOURCE_REMOVE;
  if (event->kind == UserEvent::Kind::navigate) {
    loadUri(shell, event->text);
  } else if (event->kind == UserEvent::Kind::builtInPage) {
    // What remains after the two page loads is text from the page. It is tried as a window
    // command, then as a request notice, and dropped if neither parser accepts it.
    loadBuiltInPage(shell);
  } else if (auto command = parseWindowCommand(event->text)) {
    runCommand(shell, *command);
  } else if (auto notice = parseAskNoticeCommand(event->text)) {
    if (notice->kind == AskNoticeKind::show) {
      showAskNotification(shell.view, notice->notice);
    } else {
      withdrawAskNotification(shell.view, notice->notice);
    }
  }
  return G_SOURCE_REMOVE;
}

void onBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Other JavaScript values are ignored instead of being converted, so an object never reaches the
  // parsers as "[object Object]".
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // Posted and not run at once, so that a command such as close is handled on a later turn of the
  // loop and not inside WebKit's signal.
  shell.events->post({UserEvent::Kind::ipc, text});
  g_free(text);
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  closeWindow(*static_cast<Shell*>(data), CloseCause::user);
  // TRUE stops GTK's default handling, which would destroy the window while the loop still runs
  // and the callbacks still use it.
  return TRUE;
}

// A request to stop (the controller's SIGTERM, Ctrl-C in the terminal) closes the window the
// normal way, so its place is saved.
gboolean onStopSignal(gpointer data) {
  // GLib calls this from the main loop and not in signal context, so GTK calls and file writes are
  // allowed here.
  closeWindow(*static_cast<Shell*>(data), CloseCause::stopRequest);
  // The source stays installed, so a repeated signal still comes here and runShell can remove the
  // source by its id after the loop.
  return G_SOURCE_CONTINUE;
}

// Remembers the time of the last press for the move and resize loops the page asks for.
gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  static_cast<Shell*>(data)->lastPressTime = event->time;
  // FALSE lets the press travel on to WebKit; TRUE would take clicks away from the page.
  return FALSE;
}

// Wraps the drawn pixels, four 8-bit channels each, in a pixbuf. A row takes width * 4 bytes, so
// an icon 32 pixels wide has rows of 128 bytes.
GObjectHandle<GdkPixbuf> makeIcon() {
  auto image = drawAppIcon();
  // g_bytes_new copies the pixels and the pixbuf keeps its own reference to that copy, so both the
  // image and this reference may go when the function ends.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  if (pixbuf == nullptr) throw std::runtime_error("icon");
  return GObjectHandle<GdkPixbuf>(pixbuf);
}

// Builds the window without showing it; runShell shows it once the view is inside. Class, size
// limits and position are set before that, so the window first appears with them in place.
void createWindow(Shell& shell) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) throw std::runtime_error("window");
  shell.window = GTK_WINDOW(widget);
  gtk_window_set_title(shell.window, windowTitle);
  // The second name is the X11 class that activateRunningInstance searches for, so a change there
  // would keep a second start from finding this window. GTK marks the call as deprecated, hence
  // the silenced warning.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(shell.window, "corvane", windowClass);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_decorated(shell.window, FALSE);
  gtk_window_set_resizable(shell.window, TRUE);
  GdkGeometry hints{};
  hints.min_width = minimumWidth;
  hints.min_height = minimumHeight;
  gtk_window_set_geometry_hints(shell.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  auto icon = makeIcon();
  gtk_window_set_icon(shell.window, icon.get());

  // The same dark background as the view, for the moment before the page paints.
  GObjectHandle<GtkCssProvider> css(gtk_css_provider_new());
  // Gives "window { background-color: #191919; }", since 25 is 19 in hexadecimal.
  const std::string style = "window { background-color: #" + hexDigits(viewBackground) + "; }";
  gtk_css_provider_load_from_data(css.get(), style.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  placeWindow(shell);
  g_signal_connect(widget, "delete-event", G_CALLBACK(onDeleteEvent), &shell);
}

// Creates the view with its own profile, script and bridge, puts it into the window and starts the
// first load. The local handles drop their references on return, while the view keeps those it
// needs. A missing part is reported by throwing "webview".
void createWebView(Shell& shell, const std::optional<std::string>& firstUrl) {
  // Data and cache share one folder below the data folder, so what the page stores is kept between
  // runs.
  const auto profile = (shell.options.dataFolder / "webview").string();
  GObjectHandle<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", profile.c_str(), "base-cache-directory", profile.c_str(), nullptr));
  if (!data) throw std::runtime_error("webview");
  GObjectHandle<WebKitWebContext> context(
      webkit_web_context_new_with_website_data_manager(data.get()));
  GObjectHandle<WebKitUserContentManager> content(webkit_user_content_manager_new());
  if (!context || !content) throw std::runtime_error("webview");

  // Runs in the top frame before the page's own scripts, so they find its work done. The two null
  // lists put no limit on the addresses it runs for.
  const std::string script(injectedScript());
  WebKitUserScript* userScript =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), userScript);
  webkit_user_script_unref(userScript);
  const std::string bridgeSignal = std::string("script-message-received::") + bridgeName;
  // Connected before the handler is registered, so that no message can arrive while nobody
  // listens.
  g_signal_connect(content.get(), bridgeSignal.c_str(), G_CALLBACK(onBridgeMessage), &shell);
  if (!webkit_user_content_manager_register_script_message_handler(content.get(), bridgeName))
    throw std::runtime_error("webview");

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content.get(), nullptr));
  if (view == nullptr) throw std::runtime_error("webview");
  shell.view = WEBKIT_WEB_VIEW(view);
  // GDK wants channels from 0 to 1: 25 / 255.0 is about 0.098. Dividing by an int would give 0 for
  // every channel below 255.
  const GdkRGBA background{viewBackground.red / 255.0, viewBackground.green / 255.0,
                           viewBackground.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(shell.view, &background);
  g_signal_connect(view, "button-press-event", G_CALLBACK(onButtonPress), &shell);
  // Set up before the first load below, because the page must find its permission granted when it
  // starts.
  allowOwnPageNotifications(shell.view, shell.window);
  // The new view's reference is floating, and the window takes it over here; from now on
  // destroying the window releases the view.
  gtk_container_add(GTK_CONTAINER(shell.window), view);

  if (firstUrl) {
    loadUri(shell, *firstUrl);
  } else {
    loadBuiltInPage(shell);
  }
}

}  // namespace

void reportFailure(const char* text) {
  std::fprintf(stderr, "%s\n", text);
}

// The program name and the backend order must be set before gtk_init_check, which opens the
// display. The "*" lets GDK try its other backends when X11 cannot be used.
bool initToolkit(int& argc, char**& argv) {
  g_set_prgname("corvane");
  // The running instance is found by its X11 window class, so X11 comes first.
  gdk_set_allowed_backends("x11,*");
  return gtk_init_check(&argc, &argv);
}

// Sets up in a fixed order: queue, window, view, poll thread, signals, then the loop. An exception
// from the window or the view leaves before the thread and the signal sources exist.
int runShell(const ShellOptions& options) {
  Shell shell;
  shell.options = options;
  // The callback only adds an idle source. g_idle_add may be called from any thread, which lets
  // the poll thread post while GTK work stays on the main loop.
  shell.events =
      std::make_shared<UserEventQueue>([&shell] { g_idle_add(handleNextEvent, &shell); });
  createWindow(shell);

  // An address from the command line wins, and discovery is then skipped. An address that may not
  // be shown first leaves the built-in page in the view.
  const auto initialUrl = options.cliUrl ? options.cliUrl : discoverServerUrl(options.executable);
  const bool reachable = initialUrl && mayShowFirst(*initialUrl, options.cliUrl.has_value());
  createWebView(shell, reachable ? initialUrl : std::nullopt);

  // With an address from the command line there is no polling, so no navigation of the poll loop's
  // can replace it.
  if (!options.cliUrl) {
    // The poll loop starts from what was found above: an empty address when discovery gave none,
    // in which case proveServer is not called either.
    PollState state{initialUrl.value_or(""), initialUrl && proveServer(*initialUrl)};
    // Without a thread for it (a thread limit) the window stays on what it shows now.
    startDetachedThread([events = shell.events, executable = options.executable, state] {
      runPollLoop(executable, state, [&events](const std::optional<std::string>& url) {
        if (!url) return events->post({UserEvent::Kind::builtInPage, {}});
        return events->post({UserEvent::Kind::navigate, *url});
      });
    });
  }

  const guint stopSignals[] = {g_unix_signal_add(SIGTERM, onStopSignal, &shell),
                               g_unix_signal_add(SIGINT, onStopSignal, &shell)};
  gtk_widget_show_all(GTK_WIDGET(shell.window));
  gtk_main();
  // The sources point at the local Shell, so they are removed before it goes out of scope.
  for (guint source : stopSignals) g_source_remove(source);
  gtk_widget_destroy(GTK_WIDGET(shell.window));
  return 0;
}

}  // namespace corvane::shell
