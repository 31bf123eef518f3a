/*
 * Holds the app table and the lookups over it. The rows keep only views and spans into constant
 * arrays that live as long as the program, so the references and pointers handed out stay valid.
 * Lookups scan from the top and the first match wins. For something unknown they differ: appFor
 * falls back to Claude's row, while appForClient returns null and leaves the choice to its caller.
 */
#include "launchers/apps.h"

#include <array>

namespace corvane {

namespace {

// Each list is a named array because a span owns nothing and needs storage that outlives the row.
constexpr std::string_view codexClients[] = {"codex"};
// Both client names lead to the one row whose key is "dsh"; "deepseek" is not itself a key.
constexpr std::string_view dshClients[] = {"deepseek", "dsh"};
constexpr std::string_view opencodeClients[] = {"opencode"};
constexpr std::string_view zcodeClients[] = {"zcode"};
constexpr std::string_view cursorClients[] = {"cursor"};
// "claude-vscode" belongs to the editor's row, so those chats open there and not in the Claude
// app.
constexpr std::string_view vscodeClients[] = {"vscode", "claude-vscode"};
constexpr std::string_view windsurfClients[] = {"windsurf"};
constexpr std::string_view qoderClients[] = {"qoder"};
constexpr std::string_view kiroClients[] = {"kiro"};
constexpr std::string_view zedClients[] = {"zed"};

constexpr std::string_view codexImages[] = {"Codex.exe"};
constexpr std::string_view dshImages[] = {"DeepSeek Harness.exe", "dsh.exe"};
constexpr std::string_view opencodeImages[] = {"OpenCode.exe", "opencode-desktop.exe"};
constexpr std::string_view zcodeImages[] = {"ZCode.exe"};
constexpr std::string_view cursorImages[] = {"Cursor.exe"};
constexpr std::string_view vscodeImages[] = {"Code.exe"};
constexpr std::string_view windsurfImages[] = {"Windsurf.exe"};
constexpr std::string_view qoderImages[] = {"Qoder.exe"};
constexpr std::string_view kiroImages[] = {"Kiro.exe"};
constexpr std::string_view zedImages[] = {"Zed.exe"};
constexpr std::string_view antigravityImages[] = {"Antigravity.exe"};
constexpr std::string_view claudeImages[] = {"claude.exe"};

// Antigravity's chats are told apart by their hooks and folders, not by a client name.
constexpr std::array<App, 12> appTable{{
    {"codex", codexClients, LinkStyle::codexThread, codexImages},
    {"dsh", dshClients, LinkStyle::deepseekSession, dshImages},
    {"opencode", opencodeClients, LinkStyle::bare, opencodeImages},
    {"zcode", zcodeClients, LinkStyle::folder, zcodeImages},
    {"cursor", cursorClients, LinkStyle::cursorAgent, cursorImages},
    {"vscode", vscodeClients, LinkStyle::folder, vscodeImages},
    {"windsurf", windsurfClients, LinkStyle::folder, windsurfImages},
    {"qoder", qoderClients, LinkStyle::folder, qoderImages},
    {"kiro", kiroClients, LinkStyle::folder, kiroImages},
    {"zed", zedClients, LinkStyle::folder, zedImages},
    {"antigravity", {}, LinkStyle::bare, antigravityImages},
    {"claude", {}, LinkStyle::claudeSession, claudeImages},
}};

}  // namespace

const App& claudeApp() {
  // Relies on Claude's row being the last. New rows go above it, with the array size raised to
  // match: a size larger than the number of rows would leave an empty row at the end.
  return appTable.back();
}

const App& appFor(std::string_view key) {
  for (const App& app : appTable) {
    if (app.key == key) return app;
  }
  return claudeApp();
}

const App* appForClient(std::string_view client) {
  for (const App& app : appTable) {
    // The antigravity and claude rows have no client names, so this lookup never returns them; the
    // client "claude" gives null.
    for (std::string_view name : app.clientNames) {
      if (name == client) return &app;
    }
  }
  return nullptr;
}

}  // namespace corvane
