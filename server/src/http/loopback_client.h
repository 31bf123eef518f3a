// A small HTTP/1.1 client for servers on the loopback interface (the Corvane server for its
// connector, Antigravity's prompt endpoint for the server): one request per connection, written
// whole, and the answer read until the server closes, with every wait bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct LoopbackLimits {
  std::chrono::milliseconds connect;
  // Each wait for the peer to take or send bytes, and no wait past the deadline.
  std::chrono::milliseconds wait;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // The answer is not read past this many bytes.
  std::size_t answerBytes;
};

struct LoopbackAnswer {
  std::string bytes;
  bool closed = false;  // the server ended the stream: the answer is whole
  bool cut = false;     // reading stopped at the limit
};

// Sends `request` to 127.0.0.1:port and reads the answer. Nothing when no connection is made
// within the limits or the request cannot be written whole; otherwise what arrived, also when
// a wait ended the reading.
std::optional<LoopbackAnswer> exchangeOverLoopback(std::uint16_t port, std::string_view request,
                                                   const LoopbackLimits& limits);

}  // namespace corvane
