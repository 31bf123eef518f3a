// What closing the window tells the user, once: the server it showed keeps running, and the
// command that stops it. Shown when the user closes the window on a server's page (not when the
// controller stops the shell, nor on the built-in page); a mark file in the data folder keeps it
// from being shown again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

inline constexpr const char* closeNoticeTitle = "Corvane keeps running";
// The mark file in the data folder, written when the notice is taken.
inline constexpr const char* closeNoticeMark = "close-notice-shown";

// Whether a page at this address is the shell's own: a server's page, http on 127.0.0.1 or
// localhost.
bool isOwnPageUrl(std::string_view url);

// The notice's text, with the controller of the install that `executable` belongs to (three
// folders above it: R/cli/corvane.mjs).
std::string closeNoticeText(const std::filesystem::path& executable);

// The notice's text when the window closes by the user's hand while it shows `shownUrl`, and the
// notice has not been taken in `dataFolder` before (it is marked taken now); none otherwise.
std::optional<std::string> takeCloseNotice(const std::filesystem::path& dataFolder,
                                           const std::filesystem::path& executable,
                                           std::string_view shownUrl);

}  // namespace corvane::shell
