/*
 * Builds a chat's link from its app's row and hands it to the desktop's opener. appLink chooses
 * the form by the row's link style, openTarget lets only targets accepted by isOpenableTarget
 * through to the platform call, and openChatInApp chains the two. appLink neither escapes nor
 * checks its input, so a folder or id with a percent sign still yields a link, which openTarget
 * then refuses.
 */
#include "launchers/app_links.h"

#include <algorithm>

#include "launchers/apps.h"
#include "platform/platform.h"
#include "util/text.h"

namespace corvane {

namespace {

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

}  // namespace

std::string appLink(std::string_view appKey, std::string_view chatId,
                    std::string_view desktopSessionId, std::string_view cwd) {
  std::string folder(cwd);
  std::replace(folder.begin(), folder.end(), '\\', '/');
  const App& app = appFor(appKey);
  switch (app.link) {
    case LinkStyle::deepseekSession: {
      // The bare prefix names no session, so the link only opens the app.
      if (chatId == deepseekIdPrefix) return "dsh://";
      std::string_view session = chatId;
      if (session.starts_with(deepseekIdPrefix)) session.remove_prefix(deepseekIdPrefix.size());
      return concat({"dsh://open?session=", session});
    }
    case LinkStyle::codexThread:
      return concat({"codex://threads/", chatId});
    case LinkStyle::cursorAgent:
      // The "bc-" only selects the agent form and stays part of the id in the link.
      if (chatId.starts_with("bc-")) {
        return concat({"cursor://", cursorDeepLinkAuthority, "/agent?id=", chatId});
      }
      if (!folder.empty()) return concat({"cursor://file/", folder});
      return "cursor://";
    case LinkStyle::folder:
      if (!folder.empty()) return concat({app.key, "://file/", folder});
      return concat({app.key, "://"});
    case LinkStyle::bare:
      return concat({app.key, "://"});
    case LinkStyle::claudeSession:
      // Continues below the switch; unknown keys arrive here too, since appFor gives them Claude's
      // row.
      break;
  }
  if (desktopSessionId.empty()) return "claude://";
  return concat({"claude://", claudeWebDomain, "/epitaxy/", desktopSessionId});
}

bool isOpenableTarget(std::string_view target) {
  if (target.empty() || !isValidUtf8(target)) return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test, refusing
    // every non-ASCII target.
    auto byte = static_cast<unsigned char>(target[i]);
    if (byte == '"' || byte == '%' || byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F, the second block of control characters, encode as C2 80 to C2 9F.
    if (byte == 0xc2 && i + 1 < target.size() &&
        static_cast<unsigned char>(target[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

bool openTarget(const std::string& target) {
  if (!isOpenableTarget(target)) return false;
  return platform::openWithDesktop(target);
}

void openChatInApp(std::string_view appKey, std::string_view chatId,
                   std::string_view desktopSessionId, std::string_view cwd) {
  openTarget(appLink(appKey, chatId, desktopSessionId, cwd));
}

}  // namespace corvane
