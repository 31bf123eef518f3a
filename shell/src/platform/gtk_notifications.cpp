/*
 * Grants web notification permission to pages served from this machine and raises the shell's
 * window when a notification is clicked. allowOwnPageNotifications connects the handlers to a
 * view, and the permission handler asks isOwnPageUri about the view's current address.
 */
#include "platform/gtk_notifications.h"

#include <string_view>

namespace corvane::shell {

namespace {

gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // FALSE leaves other kinds of request to WebKit's further handling; TRUE below marks this one as
  // answered.
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  if (isOwnPageUri(webkit_web_view_get_uri(view))) {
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
gboolean onShowNotification(WebKitWebView*, WebKitNotification* notification, gpointer window) {
  // Connected for each notification, with `window` passed as a plain pointer that must outlive it.
  g_signal_connect(notification, "clicked", G_CALLBACK(onNotificationClicked), window);
  return FALSE;
}

}  // namespace

bool isOwnPageUri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    if (text.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

void allowOwnPageNotifications(WebKitWebView* view, GtkWindow* window) {
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), nullptr);
  g_signal_connect(view, "show-notification", G_CALLBACK(onShowNotification), window);
}

}  // namespace corvane::shell
