#include "fake_messages_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace corvane::test {

using nlohmann::json;

namespace {

constexpr std::size_t maxRequestBytes = 64 * 1024 * 1024;
constexpr int pollMillis = 100;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads more bytes into `buffer`; false when the peer closed or the fake is stopping.
bool readMore(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  char chunk[65536];
  while (!stopping) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, pollMillis);
    if (ready < 0) return false;
    if (ready == 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return buffer.size() <= maxRequestBytes;
  }
  return false;
}

// The body of a chunked message starting at buffer[start], once all of it has arrived.
std::optional<std::string> dechunk(const std::string& buffer, std::size_t start, std::size_t& end) {
  std::string body;
  std::size_t at = start;
  while (true) {
    std::size_t lineEnd = buffer.find("\r\n", at);
    if (lineEnd == std::string::npos) return std::nullopt;
    std::size_t size = std::stoul(buffer.substr(at, lineEnd - at), nullptr, 16);
    at = lineEnd + 2;
    if (size == 0) {
      std::size_t trailerEnd = buffer.find("\r\n", at);
      if (trailerEnd == std::string::npos) return std::nullopt;
      end = trailerEnd + 2;
      return body;
    }
    if (buffer.size() < at + size + 2) return std::nullopt;
    body.append(buffer, at, size);
    at += size + 2;
  }
}

std::string sseEvent(std::string_view name, const json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

json usage(std::size_t output) {
  return {{"input_tokens", 10},
          {"output_tokens", output},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0}};
}

json contentOf(const FakeBlock& block, std::size_t number, std::size_t index) {
  if (block.toolName.empty()) return {{"type", "text"}, {"text", block.text}};
  return {{"type", "tool_use"},
          {"id", "toolu_fake_" + std::to_string(number) + "_" + std::to_string(index)},
          {"name", block.toolName},
          {"input", block.toolInput}};
}

std::string stopReason(const FakeReply& reply) {
  bool tool = std::any_of(reply.blocks.begin(), reply.blocks.end(),
                          [](const FakeBlock& b) { return !b.toolName.empty(); });
  return tool ? "tool_use" : "end_turn";
}

// The reply as the streaming API sends it: each block opened, filled by one delta, closed.
std::string streamedReply(const FakeReply& reply, std::size_t number, const std::string& model) {
  std::string id = "msg_fake_" + std::to_string(number);
  json start = {{"id", id},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model},
                {"content", json::array()},
                {"stop_reason", nullptr},
                {"stop_sequence", nullptr},
                {"usage", usage(1)}};
  std::string events = sseEvent("message_start", {{"type", "message_start"}, {"message", start}});
  for (std::size_t i = 0; i < reply.blocks.size(); ++i) {
    const FakeBlock& block = reply.blocks[i];
    json opened = contentOf(block, number, i);
    json delta;
    if (block.toolName.empty()) {
      opened["text"] = "";
      delta = {{"type", "text_delta"}, {"text", block.text}};
    } else {
      opened["input"] = json::object();
      delta = {{"type", "input_json_delta"}, {"partial_json", block.toolInput.dump()}};
    }
    events += sseEvent("content_block_start",
                       {{"type", "content_block_start"}, {"index", i}, {"content_block", opened}});
    events += sseEvent("content_block_delta",
                       {{"type", "content_block_delta"}, {"index", i}, {"delta", delta}});
    events += sseEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
  }
  events += sseEvent("message_delta",
                     {{"type", "message_delta"},
                      {"delta", {{"stop_reason", stopReason(reply)}, {"stop_sequence", nullptr}}},
                      {"usage", {{"output_tokens", 5}}}});
  events += sseEvent("message_stop", {{"type", "message_stop"}});
  return events;
}

std::string wholeReply(const FakeReply& reply, std::size_t number, const std::string& model) {
  json content = json::array();
  for (std::size_t i = 0; i < reply.blocks.size(); ++i) {
    content.push_back(contentOf(reply.blocks[i], number, i));
  }
  return json{{"id", "msg_fake_" + std::to_string(number)},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", content},
              {"stop_reason", stopReason(reply)},
              {"stop_sequence", nullptr},
              {"usage", usage(5)}}
      .dump();
}

std::string response(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// The path of a target in origin form or absolute form, without its query.
std::string pathOf(const std::string& target) {
  std::string path = target;
  if (std::size_t scheme = path.find("://"); scheme != std::string::npos) {
    std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  return path.substr(0, path.find('?'));
}

}  // namespace

FakeReply FakeReply::text(std::string text) {
  return FakeReply{{FakeBlock{std::move(text)}}};
}

FakeReply FakeReply::toolCall(std::string tool, json input, std::string leadText) {
  FakeReply reply;
  if (!leadText.empty()) reply.blocks.push_back(FakeBlock{std::move(leadText)});
  reply.blocks.push_back(FakeBlock{"", std::move(tool), std::move(input)});
  return reply;
}

FakeMessagesApi::FakeMessagesApi() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("fake messages API: socket");
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("fake messages API: bind");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeMessagesApi::~FakeMessagesApi() {
  stopping_ = true;
  release();
  acceptor_.join();
  {
    std::lock_guard hold(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  for (int fd : connections_) ::close(fd);
  ::close(listener_);
}

std::string FakeMessagesApi::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeMessagesApi::enqueue(FakeReply reply) {
  std::lock_guard hold(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeMessagesApi::setDefaultReply(FakeReply reply) {
  std::lock_guard hold(mutex_);
  defaultBlocks_ = std::move(reply.blocks);
}

void FakeMessagesApi::hold() {
  std::lock_guard hold(mutex_);
  held_ = true;
}

void FakeMessagesApi::release() {
  {
    std::lock_guard hold(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeMessagesApi::requests() const {
  std::lock_guard hold(mutex_);
  return requests_;
}

std::vector<json> FakeMessagesApi::messageBodies() const {
  std::vector<json> bodies;
  for (const RecordedRequest& request : requests()) {
    if (request.method == "POST" && pathOf(request.target) == "/v1/messages") {
      bodies.push_back(json::parse(request.body, nullptr, false));
    }
  }
  return bodies;
}

std::vector<std::string> FakeMessagesApi::refusedTunnels() const {
  std::lock_guard hold(mutex_);
  return refusedTunnels_;
}

std::size_t FakeMessagesApi::mostAtOnce() const {
  std::lock_guard hold(mutex_);
  return mostAtOnce_;
}

bool FakeMessagesApi::waitForMessageRequests(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  return changed_.wait_for(hold, limit, [&] { return messageCount_ >= count; });
}

void FakeMessagesApi::keepQueueForToolRequests() {
  std::lock_guard hold(mutex_);
  queueForToolRequests_ = true;
}

FakeReply FakeMessagesApi::nextReply(std::size_t number, bool offersTools) {
  std::lock_guard hold(mutex_);
  if (!queue_.empty() && (offersTools || !queueForToolRequests_)) {
    FakeReply reply = std::move(queue_.front());
    queue_.pop_front();
    return reply;
  }
  if (!defaultBlocks_.empty()) return FakeReply{defaultBlocks_};
  return FakeReply::text("Fake reply " + std::to_string(number) + ".");
}

void FakeMessagesApi::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, pollMillis) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard hold(mutex_);
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

// One request per connection (the reply closes it), which every HTTP client handles.
void FakeMessagesApi::serve(int fd) {
  std::string buffer;
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buffer, stopping_)) return;
  }
  RecordedRequest request;
  std::string head = buffer.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  std::size_t space = requestLine.find(' ');
  std::size_t space2 = requestLine.find(' ', space + 1);
  request.method = requestLine.substr(0, space);
  request.target = requestLine.substr(space + 1, space2 - space - 1);
  for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
    if (std::size_t colon = line.find(':'); colon != std::string::npos) {
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      request.headers[lower(line.substr(0, colon))] =
          value == std::string::npos ? "" : line.substr(value);
    }
    at = next;
  }

  if (request.method == "CONNECT") {
    {
      std::lock_guard hold(mutex_);
      refusedTunnels_.push_back(request.target);
      requests_.push_back(request);
    }
    sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }

  std::size_t bodyStart = headEnd + 4;
  if (lower(request.headers["transfer-encoding"]).find("chunked") != std::string::npos) {
    std::size_t end = 0;
    std::optional<std::string> body;
    while (!(body = dechunk(buffer, bodyStart, end))) {
      if (!readMore(fd, buffer, stopping_)) return;
    }
    request.body = std::move(*body);
  } else {
    std::size_t length = 0;
    if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
      length = std::stoul(found->second);
    }
    while (buffer.size() < bodyStart + length) {
      if (!readMore(fd, buffer, stopping_)) return;
    }
    request.body = buffer.substr(bodyStart, length);
  }

  std::string path = pathOf(request.target);
  bool message = request.method == "POST" && path == "/v1/messages";
  std::size_t number = 0;
  {
    std::lock_guard hold(mutex_);
    requests_.push_back(request);
    if (message) {
      number = ++messageCount_;
      mostAtOnce_ = std::max(mostAtOnce_, ++atOnce_);
    }
  }
  changed_.notify_all();

  if (!message) {
    if (request.method == "POST" && path == "/v1/messages/count_tokens") {
      sendAll(fd, response("200 OK", "application/json", R"({"input_tokens":10})"));
    } else {
      sendAll(fd, response("404 Not Found", "application/json",
                           R"({"type":"error","error":{"type":"not_found_error"}})"));
    }
    return;
  }

  json body = json::parse(request.body, nullptr, false);
  std::string model = body.is_object() && body.value("model", json()).is_string()
                          ? body["model"].get<std::string>()
                          : "claude-fake";
  bool stream = body.is_object() && body.value("stream", false) == true;
  {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [&] { return !held_ || stopping_; });
  }
  bool offersTools = body.is_object() && body.value("tools", json()).is_array() &&
                     !body["tools"].empty();
  FakeReply reply = nextReply(number, offersTools);
  if (stream) {
    sendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n" +
                streamedReply(reply, number, model));
  } else {
    sendAll(fd, response("200 OK", "application/json", wholeReply(reply, number, model)));
  }
  {
    std::lock_guard hold(mutex_);
    --atOnce_;
  }
}

}  // namespace corvane::test
