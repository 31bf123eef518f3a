/*
 * Decides whether closing the window should tell the user that the server keeps running, and
 * builds that text. takeCloseNotice lets only a page on this machine through, then only a data
 * folder without a mark, and writes the mark before returning the text, so later calls that find
 * it return none.
 */
#include "window/close_notice.h"

#include <system_error>

#include "os/os.h"
#include "window/discovery.h"

namespace corvane::shell {

bool isOwnPageUrl(std::string_view url) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

std::string closeNoticeText(const std::filesystem::path& executable) {
  std::string text =
      "The server keeps running after the window closes, so your agents stay connected. "
      "To stop it: node ";
  if (auto discovery = discoveryFilePath(executable)) {
    // For R/server/live.json the two parent steps give R, and so R/cli/corvane.mjs.
    const auto controller = (discovery->parent_path().parent_path() / "cli" / "corvane.mjs");
    const auto name = controller.u8string();
    text += '"';
    text.append(name.begin(), name.end());
    text += "\" stop";
  } else {
    text += "cli/corvane.mjs stop (in Corvane's folder)";
  }
  return text;
}

std::optional<std::string> takeCloseNotice(const std::filesystem::path& dataFolder,
                                           const std::filesystem::path& executable,
                                           std::string_view shownUrl) {
  if (!isOwnPageUrl(shownUrl)) return std::nullopt;
  const auto mark = dataFolder / closeNoticeMark;
  std::error_code error;
  // A check that itself fails with an error counts as already shown.
  if (std::filesystem::exists(mark, error) || error) return std::nullopt;
  // Marked before it is shown: a notice that cannot be marked is still shown, once per start.
  os::replaceFile(mark, "");
  return closeNoticeText(executable);
}

}  // namespace corvane::shell
