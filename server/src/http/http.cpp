#include "http/http.h"

#include <algorithm>

#include "util/text.h"

namespace corvane {

namespace {

// The first two words of a request line, split at runs of Unicode white space.
std::pair<std::string, std::string> firstTwoWords(std::string_view line) {
  std::string words[2];
  std::size_t i = 0;
  for (std::string& word : words) {
    while (i < line.size() && whitespaceLengthAt(line, i) > 0) i += whitespaceLengthAt(line, i);
    std::size_t start = i;
    while (i < line.size() && whitespaceLengthAt(line, i) == 0) ++i;
    word = std::string(line.substr(start, i - start));
  }
  return {std::move(words[0]), std::move(words[1])};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  auto found = headers.find(std::string(name));
  return found == headers.end() ? nullptr : &found->second;
}

std::optional<std::size_t> MemoryByteSource::read(std::span<char> buffer,
                                                  std::chrono::milliseconds) {
  if (offset_ == bytes_.size() && failAtEnd_) return std::nullopt;
  std::size_t n =
      std::min({buffer.size(), std::max<std::size_t>(chunk_, 1), bytes_.size() - offset_});
  std::copy_n(bytes_.data() + offset_, n, buffer.data());
  offset_ += n;
  return n;
}

std::uint64_t parseContentLength(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return 0;
    number = number * 10 + digit;
  }
  return number;
}

std::optional<std::pair<std::string, std::string>> parseHeaderLine(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(asciiLower(trimWhitespace(line.substr(0, colon))),
                        std::string(trimWhitespace(line.substr(colon + 1))));
}

RequestReader::RequestReader(ByteSource& source, platform::Clock& clock)
    : source_(source), clock_(clock), buffer_(readBufferBytes) {}

// Reads up to and including the next LF (or to the end of the stream); a line longer than
// `maxBytes` stops the reading.
RequestReader::Status RequestReader::readLine(std::string& line, std::size_t maxBytes) {
  line.clear();
  for (;;) {
    if (start_ == end_ && !fill()) return failed_ ? Status::failed : Status::ok;
    std::string_view available(buffer_.data() + start_, end_ - start_);
    std::size_t lf = available.find('\n');
    std::size_t take = lf == std::string_view::npos ? available.size() : lf + 1;
    line.append(available.substr(0, take));
    start_ += take;
    if (line.size() > maxBytes) return Status::tooLong;
    if (lf != std::string_view::npos) return Status::ok;
  }
}

// Exactly `count` bytes, or false when the stream ends or fails first. The buffer grows with what
// has arrived (doubling, from bodyGrowthStep), so an announced length that never comes costs no
// memory.
bool RequestReader::readExact(std::string& out, std::size_t count) {
  std::size_t have = std::min(count, end_ - start_);
  out.assign(buffer_.data() + start_, have);
  start_ += have;
  while (have < count) {
    std::size_t step = std::max(have, bodyGrowthStep);
    out.resize(have + std::min(count - have, step));
    while (have < out.size()) {
      auto n = read(std::span<char>(out.data() + have, out.size() - have));
      if (!n || *n == 0) return false;
      have += *n;
    }
  }
  return true;
}

// One read within the receive timeout and the deadline; nothing once the deadline has passed.
std::optional<std::size_t> RequestReader::read(std::span<char> buffer) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock_.steadyNow());
  if (left.count() <= 0) return std::nullopt;
  return source_.read(buffer, std::min(receiveTimeout, left));
}

// False at the end of the stream or on a failure (which sets failed_).
bool RequestReader::fill() {
  auto n = read(buffer_);
  if (!n) {
    failed_ = true;
    return false;
  }
  start_ = 0;
  end_ = *n;
  return *n > 0;
}

std::optional<HttpRequest> RequestReader::readHead() {
  deadline_ = clock_.steadyNow() + headerSectionDeadline;
  std::string line;
  if (readLine(line, headerSectionLimit) != Status::ok) return std::nullopt;
  if (!isValidUtf8(line)) return std::nullopt;

  HttpRequest request;
  std::string target;
  std::tie(request.method, target) = firstTwoWords(line);

  std::size_t total = line.size();
  for (;;) {
    std::size_t budget = headerSectionLimit - std::min(total, headerSectionLimit);
    if (readLine(line, budget) != Status::ok) return std::nullopt;
    if (line.empty() || line.size() > budget || !isValidUtf8(line)) return std::nullopt;
    std::string_view content = trimTrailingWhitespace(line);
    if (content.empty()) break;
    total += line.size();
    if (auto header = parseHeaderLine(content)) {
      request.headers.insert_or_assign(std::move(header->first), std::move(header->second));
    }
  }

  std::size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);

  const std::string* lengthHeader = request.header("content-length");
  std::uint64_t length = lengthHeader ? parseContentLength(*lengthHeader) : 0;
  bool upload = request.method == uploadMethod && request.path == uploadPath;
  std::uint64_t limit = upload ? uploadBodyLimit : defaultBodyLimit;
  request.tooLarge = length > limit;
  request.transferEncoded = request.header("transfer-encoding") != nullptr;
  announced_ = request.tooLarge || request.transferEncoded ? 0 : length;
  return request;
}

bool RequestReader::readBody(HttpRequest& request) {
  request.body.clear();
  if (announced_ == 0) return true;
  deadline_ = clock_.steadyNow() + bodyDeadline(announced_);
  return readExact(request.body, static_cast<std::size_t>(announced_));
}

std::chrono::milliseconds bodyDeadline(std::uint64_t length) {
  // Rounded up, so that the allowance is never below the rate. No body is longer than the upload
  // allowance, which also keeps the product far from an overflow.
  std::uint64_t bytes = std::min(length, uploadBodyLimit);
  return bodyDeadlineBase +
         std::chrono::milliseconds((bytes * 1000 + bodyMinimumRate - 1) / bodyMinimumRate);
}

std::optional<HttpRequest> readRequest(ByteSource& source) {
  RequestReader reader(source);
  std::optional<HttpRequest> request = reader.readHead();
  if (!request || !reader.readBody(*request)) return std::nullopt;
  return request;
}

// A socket skips setting the receive timeout it has already, so a request that arrives in one
// piece on a connection that started with the reader's timeout costs no system call for it.
// Reading and writing share the one handle: a duplicate would cost two more system calls on every
// connection and change nothing the peer can see.
SocketByteSource::SocketByteSource(platform::Socket& socket, std::string_view received)
    : socket_(socket), received_(received) {}

std::optional<std::size_t> SocketByteSource::read(std::span<char> buffer,
                                                  std::chrono::milliseconds limit) {
  if (!received_.empty()) {
    std::size_t n = std::min(buffer.size(), received_.size());
    std::copy_n(received_.data(), n, buffer.data());
    received_.remove_prefix(n);
    return n;
  }
  socket_.setReceiveTimeout(limit);
  return socket_.receive(buffer);
}

std::optional<std::size_t> findHeadEnd(std::string_view bytes, HeadScan& scan) {
  for (;;) {
    std::size_t lf = bytes.find('\n', scan.lineStart);
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = bytes.substr(scan.lineStart, lf + 1 - scan.lineStart);
    scan.lineStart = lf + 1;
    if (!scan.requestLine && trimTrailingWhitespace(line).empty()) return scan.lineStart;
    scan.requestLine = false;
  }
}

std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  for (;;) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    if (key == name) {
      std::string_view raw =
          eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      std::string bytes;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '+') {
          bytes.push_back(' ');
        } else if (c == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 &&
                   hexValue(raw[i + 2]) >= 0) {
          bytes.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
          i += 2;
        } else {
          bytes.push_back(c);
        }
      }
      return sanitizeUtf8(bytes);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace corvane
