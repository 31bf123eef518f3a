// The desktop apps a chat can be opened in, one row per app: its key, the client names its chats
// report, how its link is built and the image names it runs under. Every fact about an app lives
// in this one table; keys and client names are matched exactly.
#pragma once

#include <span>
#include <string_view>

namespace corvane {

// How an app's link is built (see appLink).
enum class LinkStyle {
  claudeSession,    // claude://claude.ai/epitaxy/<desktop session id>, else claude://
  deepseekSession,  // dsh://open?session=<id without "deepseek:">, or dsh:// for the bare prefix
  codexThread,      // codex://threads/<id>
  cursorAgent,      // an agent link for "bc-" ids, else cursor://file/<cwd>, else cursor://
  folder,           // <key>://file/<cwd>, else <key>://
  bare,             // <key>://
};

struct App {
  std::string_view key;
  // The "client" names whose chats belong to the app.
  std::span<const std::string_view> clientNames;
  LinkStyle link;
  // The executable image names it runs under, in the order they are tried.
  std::span<const std::string_view> imageNames;
};

// The prefix of a DeepSeek Harness chat id.
inline constexpr std::string_view deepseekIdPrefix = "deepseek:";

// The Claude desktop app: the app of every chat no other row claims.
const App& claudeApp();
// The app of a key; every key not in the table gives Claude's row.
const App& appFor(std::string_view key);
// The app whose chats report this client name, or none.
const App* appForClient(std::string_view client);

}  // namespace corvane
