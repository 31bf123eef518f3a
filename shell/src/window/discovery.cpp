#include "window/discovery.h"

#include "os/os.h"
#include "util/file_read.h"
#include "util/json.h"

namespace corvane::shell {
namespace {

constexpr std::string_view loopbackPrefix = "http://127.0.0.1:";
constexpr std::chrono::milliseconds probeTimeout{300};

std::optional<std::filesystem::path> parentOf(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty() || parent == path) return std::nullopt;
  return parent;
}

bool isAcceptableToken(const std::string& token) {
  if (token.size() < 16) return false;
  for (char c : token) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> discoveryFilePath(const std::filesystem::path& executable) {
  std::filesystem::path folder = executable;
  for (int step = 0; step < 3; ++step) {
    auto parent = parentOf(folder);
    if (!parent) return std::nullopt;
    folder = *parent;
  }
  return folder / "server" / "live.json";
}

std::optional<std::string> serverUrlFromDiscovery(std::string_view liveJsonText) {
  auto document = parseJson(liveJsonText);
  if (!document || !document->is_object()) return std::nullopt;
  const Json* token = member(*document, "token");
  auto portNumber = unsignedInteger(member(*document, "port"));
  if (!portNumber || !token || !token->is_string()) return std::nullopt;
  const auto& tokenText = token->get_ref<const std::string&>();
  if (!isAcceptableToken(tokenText)) return std::nullopt;
  return std::string(loopbackPrefix) + std::to_string(*portNumber) + "/?t=" + tokenText;
}

std::optional<std::string> discoverServerUrl(const std::filesystem::path& executable) {
  auto path = discoveryFilePath(executable);
  if (!path) return std::nullopt;
  auto text = readWholeFile(*path);
  if (!text) return std::nullopt;
  return serverUrlFromDiscovery(*text);
}

std::optional<std::uint16_t> probePort(std::string_view url) {
  if (url.size() < loopbackPrefix.size() || !url.starts_with(loopbackPrefix)) return std::nullopt;
  auto rest = url.substr(loopbackPrefix.size());
  auto portText = rest.substr(0, rest.find('/'));
  if (portText.starts_with('+')) portText.remove_prefix(1);
  if (portText.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

bool probeServer(std::string_view url) {
  auto port = probePort(url);
  return port && os::connectLoopback(*port, probeTimeout);
}

}  // namespace corvane::shell
