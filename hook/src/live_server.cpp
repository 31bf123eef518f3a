#include "live_server.h"

#include "platform/platform.h"
#include "util/file_read.h"
#include "util/install_layout.h"
#include "util/json.h"

namespace corvane::hook {

std::optional<LiveServer> parseLiveFile(std::string_view text) {
  std::optional<Json> live = parseJson(text);
  if (!live) return std::nullopt;
  std::optional<std::uint64_t> port = unsignedInteger(member(*live, "port"));
  const Json* token = member(*live, "token");
  if (!port || !token || !token->is_string()) return std::nullopt;
  if (*port == 0 || *port > 65535 || token->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return LiveServer{static_cast<std::uint16_t>(*port), token->get<std::string>()};
}

std::optional<std::filesystem::path> liveFilePath(
    const std::optional<std::string>& override,
    const std::optional<std::filesystem::path>& executable) {
  if (override && !override->empty()) return platform::pathFromUtf8(*override);
  // Without an executable path the server's rule would fall back to the working folder, which
  // for a hook is whatever project the agent works in: no server there.
  if (!executable) return std::nullopt;
  std::optional<std::filesystem::path> folder = serverFolderBeside(*executable);
  if (!folder) return std::nullopt;
  return *folder / liveFileName;
}

std::optional<LiveServer> readLiveFile(const std::filesystem::path& path) {
  std::optional<std::string> text = readFileUpTo(path, liveFileLimit);
  return text ? parseLiveFile(*text) : std::nullopt;
}

}  // namespace corvane::hook
