/*
 * Keeps a notification-area icon and its balloon in step with two fields: `added_` says whether
 * the icon exists, `shown_` which request the balloon carries. Showing a request adds the icon if
 * needed, then fills the balloon. Withdrawal, click, timeout and destruction go through
 * removeIcon, which clears both.
 */
#include "backends/win32/win32_notifications.h"

#include <shellapi.h>

#include <cwchar>

#include "os/win32_text.h"

namespace corvane::shell::win32 {
namespace {

constexpr UINT iconId = 1;
constexpr wchar_t ellipsis = L'\u2026';

NOTIFYICONDATAW iconData(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  // Window and id together identify the icon, so adding, changing and deleting it must use the
  // same pair.
  data.uID = iconId;
  return data;
}

template <std::size_t N>
void copyInto(wchar_t (&field)[N], std::wstring_view text) {
  const std::wstring fitted = fitToRoom(text, N);
  // The fitted text has at most N - 1 units, so the extra one copied is its NUL.
  wmemcpy(field, fitted.c_str(), fitted.size() + 1);
}

bool isHighSurrogate(wchar_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

}  // namespace

std::wstring fitToRoom(std::wstring_view text, std::size_t room) {
  if (room == 0) return {};
  if (text.size() < room) return std::wstring(text);
  // With room 8 and ten units of text, six are kept; the ellipsis and the NUL fill the rest.
  std::size_t keep = room >= 2 ? room - 2 : 0;  // the ellipsis and the NUL
  if (keep > 0 && isHighSurrogate(text[keep - 1])) --keep;
  std::wstring cut(text.substr(0, keep));
  if (room >= 2) cut += ellipsis;
  return cut;
}

AskBalloon::~AskBalloon() {
  removeIcon();
}

void AskBalloon::show(const AskNotice& notice) {
  if (!added_) {
    NOTIFYICONDATAW data = iconData(window_);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = noticeIconMessage;
    data.hIcon = icon_;
    copyInto(data.szTip, L"Corvane");
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return;  // no notification area
    added_ = true;
    // Version 4 delivers the event in the low word of lParam, where onIconMessage reads it.
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
  }
  NOTIFYICONDATAW data = iconData(window_);
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_USER;
  data.hBalloonIcon = icon_;
  const std::wstring title = wideFromUtf8(notice.title);
  const std::wstring body = wideFromUtf8(notice.body.empty() ? notice.title : notice.body);
  copyInto(data.szInfoTitle, title);
  copyInto(data.szInfo, body.empty() ? std::wstring(L"Corvane") : body);  // empty hides it
  if (Shell_NotifyIconW(NIM_MODIFY, &data)) shown_ = notice;
}

void AskBalloon::withdraw(const AskNotice& notice) {
  // Both ids must match, so a late withdrawal of a replaced request leaves the newer balloon up.
  if (shown_ && shown_->chat == notice.chat && shown_->ask == notice.ask) removeIcon();
}

std::optional<std::string> AskBalloon::onIconMessage(LPARAM lParam) {
  switch (LOWORD(lParam)) {
    case NIN_BALLOONUSERCLICK: {
      if (!shown_) return std::nullopt;
      // Built before removeIcon, which empties `shown_`.
      auto script = noticeClickScript("default", *shown_);
      removeIcon();
      return script;
    }
    case NIN_BALLOONTIMEOUT:  // timed out, or closed by the user
      removeIcon();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void AskBalloon::removeIcon() {
  shown_.reset();
  if (!added_) return;
  NOTIFYICONDATAW data = iconData(window_);
  Shell_NotifyIconW(NIM_DELETE, &data);
  added_ = false;
}

}  // namespace corvane::shell::win32
