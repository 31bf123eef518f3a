#include "backends/gtk/gtk_notifications.h"

#include <map>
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

constexpr const char* notificationsName = "org.freedesktop.Notifications";
constexpr const char* notificationsPath = "/org/freedesktop/Notifications";
constexpr const char* notificationsInterface = "org.freedesktop.Notifications";
constexpr const char* asksKey = "corvane-ask-notifications";
constexpr const char* defaultAction = "default";
// The service never closes a request's notification by itself: it waits as the agent does.
constexpr gint32 neverExpires = 0;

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

// The request notifications shown, by the service's id, with the session bus they are shown on
// and the subscriptions to the service's clicks and closes.
struct AskNotifications {
  GDBusConnection* bus = nullptr;
  guint actionSubscription = 0;
  guint closedSubscription = 0;
  std::map<guint32, AskNotice> shown;
  ~AskNotifications() {
    if (bus == nullptr) return;
    g_dbus_connection_signal_unsubscribe(bus, actionSubscription);
    g_dbus_connection_signal_unsubscribe(bus, closedSubscription);
    g_object_unref(bus);
  }
};

// A click: the page is told, and the notification itself (not an action) brings the window up.
void onActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  auto& asks = *static_cast<AskNotifications*>(g_object_get_data(G_OBJECT(view), asksKey));
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &action);
  const auto found = asks.shown.find(id);
  if (found == asks.shown.end()) return;
  const std::string_view key = action;
  if (key != defaultAction && key != "allow" && key != "deny") return;
  if (key == defaultAction) gtk_window_present(grantsOf(view).window);
  const std::string script = noticeClickScript(key, found->second);
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void onNotificationClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  auto& asks = *static_cast<AskNotifications*>(g_object_get_data(G_OBJECT(data), asksKey));
  guint32 id = 0;
  guint32 reason = 0;
  g_variant_get(parameters, "(uu)", &id, &reason);
  asks.shown.erase(id);
}

// The view's request notifications, set up on first use; null without a session bus.
AskNotifications* asksOf(WebKitWebView* view) {
  if (auto* asks = static_cast<AskNotifications*>(g_object_get_data(G_OBJECT(view), asksKey)))
    return asks->bus ? asks : nullptr;
  auto owned = std::make_unique<AskNotifications>();
  AskNotifications* asks = owned.get();
  g_object_set_data_full(G_OBJECT(view), asksKey, owned.release(),
                         [](gpointer data) { delete static_cast<AskNotifications*>(data); });
  asks->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (asks->bus == nullptr) return nullptr;
  // Only the service's own signals count: another program on the bus cannot answer for the user.
  asks->actionSubscription = g_dbus_connection_signal_subscribe(
      asks->bus, notificationsName, notificationsInterface, "ActionInvoked", notificationsPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onActionInvoked, view, nullptr);
  asks->closedSubscription = g_dbus_connection_signal_subscribe(
      asks->bus, notificationsName, notificationsInterface, "NotificationClosed", notificationsPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onNotificationClosed, view, nullptr);
  return asks;
}

// The id of the chat's notification still shown, or 0.
guint32 shownFor(const AskNotifications& asks, const std::string& chat) {
  for (const auto& [id, notice] : asks.shown) {
    if (notice.chat == chat) return id;
  }
  return 0;
}

// What a Notify call is for, until the service answers with the notification's id.
struct PendingNotice {
  std::unique_ptr<WebKitWebView, void (*)(gpointer)> view;
  AskNotice notice;
};

void onNotified(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingNotice> pending(static_cast<PendingNotice*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (reply == nullptr) return;
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  WebKitWebView* view = pending->view.get();
  auto* asks = static_cast<AskNotifications*>(g_object_get_data(G_OBJECT(view), asksKey));
  if (asks == nullptr) return;
  const guint32 before = shownFor(*asks, pending->notice.chat);
  if (before != id) asks->shown.erase(before);
  asks->shown[id] = std::move(pending->notice);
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

void showAskNotification(WebKitWebView* view, const AskNotice& notice) {
  AskNotifications* asks = asksOf(view);
  if (asks == nullptr) return;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const char* text : {defaultAction, "Open"}) g_variant_builder_add(&actions, "s", text);
  if (notice.actions) {
    for (const char* text : {"allow", "Allow", "deny", "Deny"})
      g_variant_builder_add(&actions, "s", text);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("corvane"));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
  const std::string title = notice.title.empty() ? notice.chat : notice.title;
  auto pending = std::make_unique<PendingNotice>(
      PendingNotice{{WEBKIT_WEB_VIEW(g_object_ref(view)), g_object_unref}, notice});
  g_dbus_connection_call(
      asks->bus, notificationsName, notificationsPath, notificationsInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", "Corvane", shownFor(*asks, notice.chat), "corvane",
                    title.c_str(), notice.body.c_str(), &actions, &hints, neverExpires),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, notifyTimeoutMs, nullptr, onNotified,
      pending.release());
}

void withdrawAskNotification(WebKitWebView* view, const AskNotice& notice) {
  AskNotifications* asks = asksOf(view);
  if (asks == nullptr) return;
  for (const auto& [id, shown] : asks->shown) {
    if (shown.chat != notice.chat || shown.ask != notice.ask) continue;
    g_dbus_connection_call(asks->bus, notificationsName, notificationsPath, notificationsInterface,
                           "CloseNotification", g_variant_new("(u)", id), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, notifyTimeoutMs, nullptr, nullptr, nullptr);
    asks->shown.erase(id);
    return;
  }
}

}  // namespace corvane::shell
