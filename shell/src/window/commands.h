// The texts a page posts to steer the window.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

enum class ResizeEdge { north, south, east, west, northEast, northWest, southEast, southWest };

enum class CommandKind { minimize, toggleMaximize, close, topOn, topOff, refocus, drag, resize };

struct WindowCommand {
  CommandKind kind;
  ResizeEdge edge = ResizeEdge::north;  // only for `resize`
  bool operator==(const WindowCommand&) const = default;
};

// Exact, case-sensitive match of the whole text; any other text is no command.
std::optional<WindowCommand> parseWindowCommand(std::string_view text);

// A request an agent waits on, as the page asks the shell to notify of it:
// "ask-notice:" followed by {"chat","ask","title","body","actions"} shows it (with Allow and Deny
// when "actions" is true), "ask-notice-close:" followed by {"chat","ask"} withdraws it. Texts
// are cut to maxNoticeText characters; a text without a chat and an ask is no command.
struct AskNotice {
  std::string chat;
  std::string ask;
  std::string title;
  std::string body;
  bool actions = false;
  bool operator==(const AskNotice&) const = default;
};
enum class AskNoticeKind { show, withdraw };
struct AskNoticeCommand {
  AskNoticeKind kind;
  AskNotice notice;
  bool operator==(const AskNoticeCommand&) const = default;
};
inline constexpr std::size_t maxNoticeText = 1000;
std::optional<AskNoticeCommand> parseAskNoticeCommand(std::string_view text);

// The script that tells the page what was clicked on a request's notification: "allow", "deny"
// or "default" (the notification itself), as the event "corvane-notice" with {action,chat,ask}.
std::string noticeClickScript(std::string_view action, const AskNotice& notice);

}  // namespace corvane::shell
