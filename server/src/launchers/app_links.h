// Opening a chat in the desktop app that owns it, through the app's link scheme.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The authority of Cursor's agent deep links and the web domain of the Claude desktop app's
// session links.
inline constexpr std::string_view cursorDeepLinkAuthority = "anysphere.cursor-deeplink";
inline constexpr std::string_view claudeWebDomain = "claude.ai";

// The link that opens the chat in the app of `appKey` (matched exactly; unknown keys mean
// Claude). Backslashes in `cwd` become forward slashes; ids are inserted as they are.
std::string appLink(std::string_view appKey, std::string_view chatId,
                    std::string_view desktopSessionId, std::string_view cwd);

// Whether a target may be handed to the opener: not empty, valid UTF-8, and free of double
// quotes, percent signs and control characters, so the opener can only ever see it as one
// literal argument.
bool isOpenableTarget(std::string_view target);

// Hands the target to the desktop's opener without waiting for it; true when the opener was
// started. Refused targets start nothing.
bool openTarget(const std::string& target);

// Builds the chat's link and opens it; whether the opener started is not reported.
void openChatInApp(std::string_view appKey, std::string_view chatId,
                   std::string_view desktopSessionId, std::string_view cwd);

}  // namespace corvane
