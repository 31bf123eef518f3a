/*
 * Accepts loopback connections and hands each to a serving function on a thread of its own, with
 * helpers to read one HTTP request and write a reply. Waiting is done in short polls, so the
 * accepting thread and the readers notice a stop soon. Connections stay registered, and their
 * descriptors open, until stop() has joined the threads. The helpers assume one request per
 * connection: bytes after the first request are not kept.
 */
#include "fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::test {

namespace {

constexpr std::size_t maxRequestBytes = 64 * 1024 * 1024;
constexpr int pollMillis = 100;

std::string lower(std::string text) {
  // tolower() is undefined for negative values, which a plain char above 127 can have, hence the
  // cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads more bytes into `buffer`; false when the peer closed or the listener is stopping.
bool readMore(int fd, std::string& buffer, const FakeHttpListener& listener) {
  char chunk[65536];
  while (!listener.stopping()) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, pollMillis);
    if (ready < 0) return false;
    // Nothing arrived within the poll time; going round again checks whether the listener is
    // stopping.
    if (ready == 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Also false once the buffer passes the limit, which makes the caller give up on the request.
    return buffer.size() <= maxRequestBytes;
  }
  return false;
}

// The body of a chunked message starting at buffer[start], once all of it has arrived.
std::optional<std::string> dechunk(const std::string& buffer, std::size_t start) {
  // Starts over from the first chunk on each call, and an empty result means more bytes are
  // needed. For "3\r\nabc\r\n0\r\n\r\n" the size line ends at 1, the data is copied from 3, the
  // next size is read at 8, and its 0 ends the body "abc".
  std::string body;
  std::size_t at = start;
  while (true) {
    std::size_t lineEnd = buffer.find("\r\n", at);
    if (lineEnd == std::string::npos) return std::nullopt;
    // The size is hexadecimal; stoul() stops at a semicolon, so a chunk extension is ignored.
    std::size_t size = std::stoul(buffer.substr(at, lineEnd - at), nullptr, 16);
    at = lineEnd + 2;
    if (size == 0) {
      if (buffer.find("\r\n", at) == std::string::npos) return std::nullopt;
      return body;
    }
    // The 2 is the line end that follows the data and is not part of the body.
    if (buffer.size() < at + size + 2) return std::nullopt;
    body.append(buffer, at, size);
    at += size + 2;
  }
}

}  // namespace

FakeHttpListener::FakeHttpListener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("fake HTTP service: socket");
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is 0, so the system picks a free one and getsockname() reads it back.
  // The socket is closed by hand on failure because the destructor does not run when a constructor
  // throws.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("fake HTTP service: bind");
  }
  port_ = ntohs(address.sin_port);
  // Started last, when the socket and the port are in place.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpListener::~FakeHttpListener() {
  stop();
}

std::string FakeHttpListener::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpListener::stop(const std::function<void()>& wake) {
  // Makes a second call do nothing, such as the destructor's after an explicit stop().
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  // Called after the flag is set, so a serving thread woken here finds stopping() true.
  if (wake) wake();
  // Once the accepting thread has ended, no connection or worker can be added, which is why the
  // loops below can go without the lock.
  acceptor_.join();
  {
    std::lock_guard hold(mutex_);
    // Ends a recv() or send() that a worker is blocked in, without giving up the descriptor.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  // Closed only after the workers have ended: the system may hand out a closed number again, and a
  // worker could then touch a stranger's descriptor.
  for (int fd : connections_) ::close(fd);
  ::close(listener_);
}

void FakeHttpListener::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, pollMillis) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard hold(mutex_);
    connections_.push_back(fd);
    // The shutdown after serving tells the client that the reply is complete; closing is left to
    // stop(), which still has the descriptor on its list.
    workers_.emplace_back([this, fd] {
      serve_(fd);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

std::optional<RecordedRequest> readHttpRequest(int fd, const FakeHttpListener& listener) {
  std::string buffer;
  std::size_t headEnd;
  // Body bytes that arrive together with the head stay in the buffer and are used below.
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buffer, listener)) return std::nullopt;
  }
  RecordedRequest request;
  std::size_t lineEnd = buffer.find("\r\n");
  std::string requestLine = buffer.substr(0, lineEnd);
  std::size_t space = requestLine.find(' ');
  std::size_t space2 = requestLine.find(' ', space + 1);
  request.method = requestLine.substr(0, space);
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target has 6 - 3 - 1 = 2 characters.
  request.target = requestLine.substr(space + 1, space2 - space - 1);
  for (std::size_t at = lineEnd + 2; at < headEnd;) {
    std::size_t next = buffer.find("\r\n", at);
    std::string line = buffer.substr(at, next - at);
    if (std::size_t colon = line.find(':'); colon != std::string::npos) {
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      // Names are stored in lower case, which the lookups below rely on. A repeated header keeps
      // its last value.
      request.headers[lower(line.substr(0, colon))] =
          value == std::string::npos ? "" : line.substr(value);
    }
    at = next + 2;
  }
  // A CONNECT is complete with its head; what follows would belong to the tunnel.
  if (request.method == "CONNECT") return request;

  std::size_t bodyStart = headEnd + 4;
  if (lower(request.headers["transfer-encoding"]).find("chunked") != std::string::npos) {
    std::optional<std::string> body;
    while (!(body = dechunk(buffer, bodyStart))) {
      if (!readMore(fd, buffer, listener)) return std::nullopt;
    }
    request.body = std::move(*body);
    return request;
  }
  // Without a Content-Length the body is empty and nothing more is awaited.
  std::size_t length = 0;
  if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
    length = std::stoul(found->second);
  }
  while (buffer.size() < bodyStart + length) {
    if (!readMore(fd, buffer, listener)) return std::nullopt;
  }
  request.body = buffer.substr(bodyStart, length);
  return request;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, so the rest is sent again. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the test process; the
    // remaining bytes are then dropped silently.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string httpReply(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

std::string targetPath(const std::string& target) {
  std::string path = target;
  if (std::size_t scheme = path.find("://"); scheme != std::string::npos) {
    std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  return path.substr(0, path.find('?'));
}

}  // namespace corvane::test
