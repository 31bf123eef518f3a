// Reading one HTTP/1.1 request from a connection and writing answers to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/reply.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "util/json.h"

namespace corvane {

inline constexpr std::size_t readBufferBytes = 8192;
inline constexpr std::size_t headerSectionLimit = 32000;
inline constexpr std::uint64_t uploadBodyLimit = 25'000'000;
inline constexpr std::uint64_t defaultBodyLimit = 1'000'000;
inline constexpr std::chrono::milliseconds receiveTimeout{15000};
// The whole request line and header section must arrive within this time of the first read, so
// a client trickling a byte now and then cannot hold a connection for long.
inline constexpr std::chrono::milliseconds headerSectionDeadline{15000};
// Bodies are read into memory that grows with the bytes that arrive, in steps of at least this
// much, never all at once for what Content-Length announces.
inline constexpr std::size_t bodyGrowthStep = 64 * 1024;
// A body must arrive within bodyDeadlineBase plus its announced length at bodyMinimumRate: a
// client on loopback sends thousands of times faster, one trickling a body is dropped.
inline constexpr std::chrono::milliseconds bodyDeadlineBase{15000};
inline constexpr std::uint64_t bodyMinimumRate = 64 * 1024;  // bytes a second
// Only this route, with this method, may send a body up to uploadBodyLimit.
inline constexpr std::string_view uploadMethod = "POST";
inline constexpr std::string_view uploadPath = "/api/upload";

struct HttpRequest {
  std::string method;
  std::string path;   // the target up to the first "?", not decoded
  std::string query;  // after the first "?"
  std::unordered_map<std::string, std::string> headers;  // names lower-cased, values trimmed
  std::string body;
  bool tooLarge = false;
  // A Transfer-Encoding header came (of any value): the body's length is not known, so none is
  // read and the request is refused.
  bool transferEncoded = false;

  const std::string* header(std::string_view name) const;
};

// Where request bytes come from: a socket in the server, memory in tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes read (0 at the end of the stream), or nothing on an error or when nothing arrived
  // within `limit`.
  virtual std::optional<std::size_t> read(std::span<char> buffer,
                                          std::chrono::milliseconds limit) = 0;
};

// Bytes from memory, handed out in pieces of at most `chunk` bytes and then the end of the stream
// (or a failure, like a reset connection): the reader's input in tests and fuzzing.
class MemoryByteSource : public ByteSource {
 public:
  MemoryByteSource(std::string_view bytes, std::size_t chunk, bool failAtEnd = false)
      : bytes_(bytes), chunk_(chunk), failAtEnd_(failAtEnd) {}
  std::optional<std::size_t> read(std::span<char> buffer, std::chrono::milliseconds) override;

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  bool failAtEnd_;
  std::size_t offset_ = 0;
};

// Reads one request in two steps, so that the guard can refuse a request on its head alone,
// before any of its body is read or held. Each read waits at most the receive timeout; the head
// as a whole must be complete within headerSectionDeadline, the body within bodyDeadline of its
// announced length.
class RequestReader {
 public:
  // The deadlines are kept by `clock`.
  explicit RequestReader(ByteSource& source, platform::Clock& clock = platform::systemClock());

  // The request line and headers, with `tooLarge` set and the body not read yet; nothing when
  // the connection is to be dropped without an answer.
  std::optional<HttpRequest> readHead();
  // Reads the body the head announced (none when it is tooLarge); false when it does not arrive
  // whole in time, and the connection is to be dropped without an answer.
  bool readBody(HttpRequest& request);

 private:
  enum class Status { ok, failed, tooLong };

  Status readLine(std::string& line, std::size_t maxBytes);
  bool readExact(std::string& out, std::size_t count);
  std::optional<std::size_t> read(std::span<char> buffer);
  bool fill();

  ByteSource& source_;
  platform::Clock& clock_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t announced_ = 0;
};

// A connected socket as a ByteSource: first the bytes `received` from it before, then its own,
// with a receive timeout that follows the limit of each read.
class SocketByteSource : public ByteSource {
 public:
  explicit SocketByteSource(platform::Socket& socket, std::string_view received = {});
  std::optional<std::size_t> read(std::span<char> buffer, std::chrono::milliseconds limit) override;

 private:
  platform::Socket& socket_;
  std::string_view received_;
};

// Where the request head ends in the bytes that have arrived so far, as the reader will see it:
// just after the first line past the request line that holds nothing but white space. `scan`
// carries what earlier calls on a shorter prefix of the same bytes have looked at already, so
// bytes that trickle in are looked at once.
struct HeadScan {
  std::size_t lineStart = 0;
  bool requestLine = true;
};
std::optional<std::size_t> findHeadEnd(std::string_view bytes, HeadScan& scan);

// One whole request (head and body), or nothing when the connection is to be dropped.
std::optional<HttpRequest> readRequest(ByteSource& source);

// The time a body of `length` bytes may take to arrive, counted from the end of the head.
std::chrono::milliseconds bodyDeadline(std::uint64_t length);

// Content-Length: digits after at most one "+"; anything else or an overflow gives 0.
std::uint64_t parseContentLength(std::string_view value);
// A header line split into a lower-cased, trimmed name and a trimmed value; nothing without ":".
std::optional<std::pair<std::string, std::string>> parseHeaderLine(std::string_view line);

// The decoded value of the first parameter with that exact key, or nothing.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);

}  // namespace corvane
