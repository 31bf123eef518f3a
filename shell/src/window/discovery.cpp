/*
 * Goes from the executable's path to a server URL and then checks what listens there.
 * discoverServerUrl reads the discovery file and serverUrlFromDiscovery builds the URL;
 * proveServer later takes the port and token back out of that text with probePort and urlToken, so
 * the URL's form must stay the same on both sides. Failures come back as none or false.
 */
#include "window/discovery.h"

#include "os/os.h"
#include "util/file_read.h"
#include "util/install_layout.h"
#include "util/json.h"
#include "util/proof.h"

namespace corvane::shell {
namespace {

constexpr std::string_view loopbackPrefix = "http://127.0.0.1:";
constexpr std::chrono::milliseconds probeTimeout{300};
constexpr std::chrono::milliseconds proofTimeout{1000};
// The proof's answer is a few hundred bytes.
constexpr std::size_t proofAnswerLimit = 16 * 1024;
constexpr std::string_view tokenMarker = "/?t=";

// Letters and digits need no escaping in the URL, and they keep out "&", where urlToken would cut
// the token short.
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
  auto folder = serverFolderBeside(executable);
  if (!folder) return std::nullopt;
  return *folder / liveFileName;
}

std::optional<std::string> serverUrlFromDiscovery(std::string_view liveJsonText) {
  auto document = parseJson(liveJsonText);
  if (!document || !document->is_object()) return std::nullopt;
  const Json* token = member(*document, "token");
  auto portNumber = unsignedInteger(member(*document, "port"));
  // The is_string test has to come before get_ref, which throws on a value of another type.
  if (!portNumber || !token || !token->is_string()) return std::nullopt;
  const auto& tokenText = token->get_ref<const std::string&>();
  if (!isAcceptableToken(tokenText)) return std::nullopt;
  // The port's range is not checked here: 70000 still gives a URL, but probePort turns it down, so
  // proveServer returns false.
  return std::string(loopbackPrefix) + std::to_string(*portNumber) + std::string(tokenMarker) +
         tokenText;
}

std::optional<std::string> discoverServerUrl(const std::filesystem::path& executable) {
  auto path = discoveryFilePath(executable);
  if (!path) return std::nullopt;
  auto text = readFileUpTo(*path, liveFileLimit);
  if (!text) return std::nullopt;
  return serverUrlFromDiscovery(*text);
}

std::optional<std::uint16_t> probePort(std::string_view url) {
  if (url.size() < loopbackPrefix.size() || !url.starts_with(loopbackPrefix)) return std::nullopt;
  auto rest = url.substr(loopbackPrefix.size());
  // Without a slash, find gives npos and substr keeps the whole rest.
  auto portText = rest.substr(0, rest.find('/'));
  if (portText.starts_with('+')) portText.remove_prefix(1);
  if (portText.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so port is at most 65535 before a step and 655359 after it, far
    // from overflowing 32 bits.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

bool probeServer(std::string_view url) {
  auto port = probePort(url);
  return port && os::connectLoopback(*port, probeTimeout);
}

std::optional<std::string> urlToken(std::string_view url) {
  auto marker = url.find(tokenMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  auto token = url.substr(marker + tokenMarker.size());
  token = token.substr(0, token.find('&'));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool proveServer(std::string_view url) {
  auto port = probePort(url);
  auto token = urlToken(url);
  if (!port || !token) return false;
  // The same nonce goes into the request and the check, which ties the answer to this exchange.
  const std::string nonce = makeProofNonce();
  auto answer =
      os::exchangeLoopback(*port, proofRequest(*port, nonce), proofTimeout, proofAnswerLimit);
  return answer && answerProvesToken(*answer, *token, nonce);
}

// Both paths go through probePort, so a localhost URL gives false even from the command line.
bool mayShowFirst(std::string_view url, bool fromCommandLine) {
  return fromCommandLine ? probeServer(url) : proveServer(url);
}

}  // namespace corvane::shell
