#include "agents/claude_sessions.h"

#include <cmath>

namespace corvane {

std::optional<CliSessionInfo> findClaudeCliSession(const std::string&) { return std::nullopt; }

std::optional<DesktopSessionInfo> findDesktopSession(const std::string&) { return std::nullopt; }

std::optional<std::string> resolveDesktopSession(const std::string&) { return std::nullopt; }

Json completeChatEntry(const std::string& chatId, const Json* stored, double claimed) {
  Json entry = stored && stored->is_object() ? *stored : Json::object();
  entry["id"] = chatId;
  double old = numberValue(member(entry, "claimed")).value_or(0);
  double larger = std::isnan(claimed) ? old : std::max(old, claimed);
  entry["claimed"] = std::isfinite(larger) ? Json(larger) : Json(nullptr);
  if (!entry.contains("isCli")) entry["isCli"] = false;
  return entry;
}

}  // namespace corvane
