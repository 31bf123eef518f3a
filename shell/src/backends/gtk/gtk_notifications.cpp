#include "backends/gtk/gtk_notifications.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "window/close_notice.h"

namespace corvane::shell {

namespace {

// The own-page origins granted so far ("http://127.0.0.1:4747"), kept with the view.
struct Grants {
  std::vector<std::string> origins;
  GtkWindow* window = nullptr;
};

constexpr const char* grantsKey = "corvane-notification-grants";
// How long a notification of the shell's own may hold up the program (it is shown as it closes).
constexpr int notifyTimeoutMs = 2000;

Grants& grantsOf(WebKitWebView* view) {
  return *static_cast<Grants*>(g_object_get_data(G_OBJECT(view), grantsKey));
}

std::string originOf(const char* uri) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  gchar* text = webkit_security_origin_to_string(origin);
  std::string result = text ? text : "";
  g_free(text);
  webkit_security_origin_unref(origin);
  return result;
}

// WebKit takes notification permissions when it starts a web process: every origin granted so far.
void onInitializePermissions(WebKitWebContext* context, gpointer view) {
  GList* allowed = nullptr;
  for (const std::string& origin : grantsOf(WEBKIT_WEB_VIEW(view)).origins) {
    allowed = g_list_append(allowed, webkit_security_origin_new_for_uri(origin.c_str()));
  }
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

// A page that asks all the same (after a click): its own origin only.
gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && isOwnPageUrl(uri)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void onNotificationClicked(WebKitNotification*, gpointer window) {
  gtk_window_present(GTK_WINDOW(window));
}

// WebKit shows the notification itself (nothing here returns TRUE); the shell only follows clicks.
gboolean onShowNotification(WebKitWebView* view, WebKitNotification* notification, gpointer) {
  g_signal_connect(notification, "clicked", G_CALLBACK(onNotificationClicked),
                   grantsOf(view).window);
  return FALSE;
}

}  // namespace

void grantBeforeLoad(WebKitWebView* view, const char* uri) {
  if (!isOwnPageUrl(uri)) return;
  Grants& grants = grantsOf(view);
  std::string origin = originOf(uri);
  for (const std::string& known : grants.origins) {
    if (known == origin) return;
  }
  grants.origins.push_back(origin);
  // A web process takes the permissions only when it starts: one that already runs (it shows the
  // built-in page or another port's page) is ended, and the coming load starts a fresh one.
  if (webkit_web_view_get_uri(view) != nullptr) webkit_web_view_terminate_web_process(view);
}

void allowOwnPageNotifications(WebKitWebView* view, GtkWindow* window) {
  auto* grants = new Grants{{}, window};  // owned by the view from here on
  g_object_set_data_full(G_OBJECT(view), grantsKey, grants,
                         [](gpointer data) { delete static_cast<Grants*>(data); });
  g_signal_connect(webkit_web_view_get_context(view), "initialize-notification-permissions",
                   G_CALLBACK(onInitializePermissions), view);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), nullptr);
  g_signal_connect(view, "show-notification", G_CALLBACK(onShowNotification), nullptr);
}

void showDesktopNotification(const char* summary, const std::string& body) {
  // Either is null when there is no session bus or no notification service on it.
  std::unique_ptr<GDBusConnection, void (*)(gpointer)> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), g_object_unref);
  if (!bus) return;
  const gchar* const noActions[] = {nullptr};
  GVariant* noHints = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
  std::unique_ptr<GVariant, void (*)(GVariant*)> reply(
      g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
          "org.freedesktop.Notifications", "Notify",
          g_variant_new("(susss^as@a{sv}i)", "Corvane", 0u, "corvane", summary, body.c_str(),
                        noActions, noHints, -1),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, notifyTimeoutMs, nullptr, nullptr),
      g_variant_unref);
}

}  // namespace corvane::shell
