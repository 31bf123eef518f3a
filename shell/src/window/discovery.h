// Finding a running server through its discovery file and checking that it is the server that
// wrote the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

// `server/live.json` in the folder three parent steps above the executable; none when a step
// has no parent (the executable sits at or just below the root).
std::optional<std::filesystem::path> discoveryFilePath(const std::filesystem::path& executable);

// The server URL named by a discovery file's text: "http://127.0.0.1:PORT/?t=TOKEN" when `port`
// is a non-negative JSON integer and `token` a string of at least 16 ASCII letters and digits.
std::optional<std::string> serverUrlFromDiscovery(std::string_view liveJsonText);

// Reads the discovery file that belongs to `executable`; none when anything is missing or bad.
std::optional<std::string> discoverServerUrl(const std::filesystem::path& executable);

// The port of a URL that begins with "http://127.0.0.1:": digits (with at most one leading "+")
// up to the first "/" or the end, from 0 to 65535.
std::optional<std::uint16_t> probePort(std::string_view url);

// True when something accepts a TCP connection on 127.0.0.1 at the URL's port within 300 ms.
// Nothing is sent; the connection is closed at once.
bool probeServer(std::string_view url);

// The token of a server URL: the text after "/?t=" up to the end or the next "&"; none without.
std::optional<std::string> urlToken(std::string_view url);

// True when the listener at the URL's port proves, within a second, that it holds the URL's token
// (GET /api/proof with a fresh nonce, util/proof.h). Only then is the URL, token and all, loaded:
// whatever else holds the port a stale live.json names learns nothing.
bool proveServer(std::string_view url);

// Whether the first content may be the URL: one given on the command line only has to accept a
// connection (probeServer), a discovered one has to prove its token (proveServer).
bool mayShowFirst(std::string_view url, bool fromCommandLine);

}  // namespace corvane::shell
