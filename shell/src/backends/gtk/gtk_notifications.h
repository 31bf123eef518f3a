// Desktop notifications of the shell's own page (WebKitGTK). The page asks for notification
// permission; the shell grants it to pages served from the loopback interface (the Corvane
// server's page) and refuses every other page. WebKit shows the notifications through the
// desktop's notification service; clicking one brings the window forward, and the page opens the
// chat it names from the notification's click event.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace corvane::shell {

void allowOwnPageNotifications(WebKitWebView* view, GtkWindow* window);

// Whether a page at this address is the shell's own: http on 127.0.0.1 or localhost.
bool isOwnPageUri(const char* uri);

}  // namespace corvane::shell
