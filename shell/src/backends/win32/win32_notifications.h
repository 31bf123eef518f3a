// Notifications of agents' requests on Windows: the request shows as the balloon of a
// notification-area icon of the window, which exists only while a balloon is up. A click on the
// balloon opens the request's chat (the page's "default" action); balloons have no buttons, so
// Allow and Deny stay on the page's request card. Withdrawing the request, the balloon timing
// out or being closed, and the object's end remove the icon. One balloon at a time: a new
// request replaces the one shown. Everything runs on the window's thread.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "window/commands.h"

namespace corvane::shell::win32 {

// The message the notification area sends the window about its icon.
inline constexpr UINT noticeIconMessage = WM_APP + 2;
// The room of NOTIFYICONDATAW's balloon fields, their terminating NUL included.
inline constexpr std::size_t balloonTitleRoom = 64;
inline constexpr std::size_t balloonTextRoom = 256;

// `text` cut to fit `room` wide characters with the NUL, with an ellipsis where it was cut and
// never between the halves of a surrogate pair.
std::wstring fitToRoom(std::wstring_view text, std::size_t room);

class AskBalloon {
 public:
  // `icon` is borrowed and must outlive the object.
  AskBalloon(HWND window, HICON icon) : window_(window), icon_(icon) {}
  ~AskBalloon();
  AskBalloon(const AskBalloon&) = delete;
  AskBalloon& operator=(const AskBalloon&) = delete;

  void show(const AskNotice& notice);
  // Only the request shown is withdrawn.
  void withdraw(const AskNotice& notice);
  // The icon's callback (noticeIconMessage's lParam): the script that tells the page of a click
  // on the balloon, none for anything else.
  std::optional<std::string> onIconMessage(LPARAM lParam);

 private:
  void removeIcon();

  HWND window_;
  HICON icon_;
  bool added_ = false;
  std::optional<AskNotice> shown_;
};

}  // namespace corvane::shell::win32
