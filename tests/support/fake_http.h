// What the tests' fake HTTP services on loopback share (fake_messages_api.h, fake_gemini_api.h,
// fake_responses_api.h): a listener on 127.0.0.1 with a free port that serves each connection on
// a thread of its own, and reading and writing one HTTP/1.1 request (the fakes answer one request
// per connection and close it, which every HTTP client handles).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL when it came through the proxy
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

class FakeHttpListener {
 public:
  // Listens at once (throws when it cannot) and calls `serve` with each accepted connection, on
  // a thread of the connection's own; the connection is shut down when `serve` returns.
  explicit FakeHttpListener(std::function<void(int fd)> serve);
  ~FakeHttpListener();
  FakeHttpListener(const FakeHttpListener&) = delete;
  FakeHttpListener& operator=(const FakeHttpListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:<port>
  bool stopping() const { return stopping_; }
  // Stops accepting, calls `wake` (to wake connections waiting on their owner), shuts the open
  // connections down and waits for every thread. Done once; the destructor does it when needed.
  void stop(const std::function<void()>& wake = {});

 private:
  void acceptLoop();

  std::function<void(int fd)> serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The next request on the connection, its body whole (Content-Length or chunked); nothing when
// the peer closes first or `listener` stops.
std::optional<RecordedRequest> readHttpRequest(int fd, const FakeHttpListener& listener);
void sendAll(int fd, std::string_view bytes);
// A whole reply that closes the connection.
std::string httpReply(std::string_view status, std::string_view type, std::string_view body);
// The path of a target in origin form or absolute form, without its query.
std::string targetPath(const std::string& target);

}  // namespace corvane::test
