/*
 * Turns the texts a page posts into typed commands, and a click on a notification back into script
 * for the page. The two parsers are independent: each returns none for a text that is not its own,
 * so a caller can try one after the other. Nothing here acts on the window or keeps state between
 * calls.
 */
#include "window/commands.h"

#include <array>
#include <utility>

#include "util/json.h"

namespace corvane::shell {
namespace {

constexpr std::string_view resizePrefix = "resize:";
constexpr std::string_view askNoticePrefix = "ask-notice:";
constexpr std::string_view askNoticeClosePrefix = "ask-notice-close:";
constexpr std::string_view noticeEvent = "corvane-notice";

// The count must equal the number of rows. A spare slot would hold an empty name and the enum's
// first value, so an empty text would parse as minimize.
constexpr std::array<std::pair<std::string_view, CommandKind>, 7> plainCommands{{
    {"min", CommandKind::minimize},
    {"max", CommandKind::toggleMaximize},
    {"close", CommandKind::close},
    {"top:on", CommandKind::topOn},
    {"top:off", CommandKind::topOff},
    {"refocus", CommandKind::refocus},
    {"drag", CommandKind::drag},
}};

constexpr std::array<std::pair<std::string_view, ResizeEdge>, 8> resizeEdges{{
    {"n", ResizeEdge::north},
    {"s", ResizeEdge::south},
    {"e", ResizeEdge::east},
    {"w", ResizeEdge::west},
    {"ne", ResizeEdge::northEast},
    {"nw", ResizeEdge::northWest},
    {"se", ResizeEdge::southEast},
    {"sw", ResizeEdge::southWest},
}};

}  // namespace

std::optional<WindowCommand> parseWindowCommand(std::string_view text) {
  for (const auto& [name, kind] : plainCommands)
    if (text == name) return WindowCommand{kind};
  if (!text.starts_with(resizePrefix)) return std::nullopt;
  // "resize:ne" leaves "ne" and gives northEast; a bare "resize:" leaves an empty direction, which
  // no row matches.
  const auto direction = text.substr(resizePrefix.size());
  for (const auto& [name, edge] : resizeEdges)
    if (direction == name) return WindowCommand{CommandKind::resize, edge};
  return std::nullopt;
}

std::optional<AskNoticeCommand> parseAskNoticeCommand(std::string_view text) {
  AskNoticeKind kind = AskNoticeKind::show;
  // The two prefixes differ right after "ask-notice" ("-" against ":"), so neither test can catch
  // the other's texts.
  if (text.starts_with(askNoticeClosePrefix)) {
    kind = AskNoticeKind::withdraw;
    text.remove_prefix(askNoticeClosePrefix.size());
  } else if (text.starts_with(askNoticePrefix)) {
    text.remove_prefix(askNoticePrefix.size());
  } else {
    return std::nullopt;
  }
  auto document = parseJson(text);
  if (!document || !document->is_object()) return std::nullopt;
  AskNoticeCommand command{kind, {}};
  AskNotice& notice = command.notice;
  notice.chat = stringPrefix(member(*document, "chat"), maxNoticeText);
  notice.ask = stringPrefix(member(*document, "ask"), maxNoticeText);
  if (notice.chat.empty() || notice.ask.empty()) return std::nullopt;
  notice.title = stringPrefix(member(*document, "title"), maxNoticeText);
  notice.body = stringPrefix(member(*document, "body"), maxNoticeText);
  notice.actions = isTrue(member(*document, "actions"));
  return command;
}

std::string noticeClickScript(std::string_view action, const AskNotice& notice) {
  // Chat and ask are free text, so they go through the JSON writer, which escapes a quote instead
  // of letting it end the script's string.
  const Json detail{{"action", action}, {"chat", notice.chat}, {"ask", notice.ask}};
  std::string script = "dispatchEvent(new CustomEvent(";
  appendJsonString(script, noticeEvent);
  script += ",{detail:";
  appendJson(script, detail);
  script += "}));";
  return script;
}

}  // namespace corvane::shell
