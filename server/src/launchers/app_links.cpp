#include "launchers/app_links.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "util/text.h"

namespace corvane {

namespace {

// Apps whose link opens a folder as "<key>://file/<cwd>", the key being the scheme.
constexpr std::array<std::string_view, 6> fileLinkApps{"vscode", "windsurf", "kiro",
                                                       "zed",    "zcode",    "qoder"};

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

  if (appKey == "dsh") {
    constexpr std::string_view prefix = "deepseek:";
    if (chatId == prefix) return "dsh://";
    std::string_view session = chatId;
    if (session.starts_with(prefix)) session.remove_prefix(prefix.size());
    return concat({"dsh://open?session=", session});
  }
  if (appKey == "codex") return concat({"codex://threads/", chatId});
  if (appKey == "cursor") {
    if (chatId.starts_with("bc-")) {
      return concat({"cursor://", cursorDeepLinkAuthority, "/agent?id=", chatId});
    }
    if (!folder.empty()) return concat({"cursor://file/", folder});
    return "cursor://";
  }
  if (std::find(fileLinkApps.begin(), fileLinkApps.end(), appKey) != fileLinkApps.end()) {
    if (!folder.empty()) return concat({appKey, "://file/", folder});
    return concat({appKey, "://"});
  }
  if (appKey == "opencode") return "opencode://";
  if (appKey == "antigravity") return "antigravity://";
  if (desktopSessionId.empty()) return "claude://";
  return concat({"claude://", claudeWebDomain, "/epitaxy/", desktopSessionId});
}

bool isOpenableTarget(std::string_view target) {
  if (target.empty() || !isValidUtf8(target)) return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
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
