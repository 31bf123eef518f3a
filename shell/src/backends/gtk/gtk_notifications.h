// Desktop notifications of the shell's own page (WebKitGTK). The shell grants notification
// permission to pages served from the loopback interface (the Corvane server's page) before it
// loads them, so that the page finds it granted on its first load, and refuses every other page.
// WebKit shows the notifications through the desktop's notification service; clicking one brings
// the window forward, and the page opens the chat it names from the notification's click event.
// The shell's own notices go to the same service, and so do the notifications of requests that
// agents wait on, which the page asks for through its bridge: they carry Allow and Deny actions,
// and a click on one (or on the notification) is passed back to the page as its event, for the
// page to answer the request or open its chat.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "window/commands.h"

namespace corvane::shell {

void allowOwnPageNotifications(WebKitWebView* view, GtkWindow* window);

// Called before every load of `uri` into the view: grants an own page's origin that is not granted
// yet, so that the page loads once, already allowed.
void grantBeforeLoad(WebKitWebView* view, const char* uri);

// Shows a notification of the shell's own through the desktop's notification service; nothing
// when there is none.
void showDesktopNotification(const char* summary, const std::string& body);

// Shows a request's notification, in place of the chat's last one; withdraws it. Nothing when
// there is no notification service.
void showAskNotification(WebKitWebView* view, const AskNotice& notice);
void withdrawAskNotification(WebKitWebView* view, const AskNotice& notice);

}  // namespace corvane::shell
