#include "fake_responses_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::test {

using nlohmann::json;

namespace {

constexpr std::size_t maxRequestBytes = 64 * 1024 * 1024;
constexpr int pollMillis = 100;

void sendText(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends what the peer sends next; false when it closed, the fake stops or the request is huge.
bool receiveMore(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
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

std::string event(const json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

json messageItem(const std::string& id, const std::string& text, bool done) {
  json content = json::array();
  if (done)
    content.push_back({{"type", "output_text"}, {"text", text}, {"annotations", json::array()}});
  return {{"type", "message"},
          {"id", id},
          {"role", "assistant"},
          {"status", done ? "completed" : "in_progress"},
          {"content", content}};
}

json callItem(const std::string& id, const FakeResponse& reply, bool done) {
  return {{"type", "function_call"},
          {"id", "fc_" + id},
          {"call_id", "call_" + id},
          {"name", reply.functionName},
          {"arguments", done ? reply.arguments.dump() : ""},
          {"status", done ? "completed" : "in_progress"}};
}

// The reply as the streaming API sends it: each output item added, filled by one delta, done.
std::string streamedReply(const FakeResponse& reply, std::size_t number, const std::string& model) {
  std::string id = std::to_string(number);
  std::string responseId = "resp_fake_" + id;
  json output = json::array();
  std::string events = event({{"type", "response.created"},
                              {"response",
                               {{"id", responseId},
                                {"object", "response"},
                                {"model", model},
                                {"status", "in_progress"},
                                {"output", json::array()}}}});
  if (!reply.text.empty()) {
    std::string itemId = "msg_fake_" + id;
    std::size_t index = output.size();
    events += event({{"type", "response.output_item.added"},
                     {"output_index", index},
                     {"item", messageItem(itemId, reply.text, false)}});
    events += event({{"type", "response.output_text.delta"},
                     {"item_id", itemId},
                     {"output_index", index},
                     {"content_index", 0},
                     {"delta", reply.text}});
    events += event({{"type", "response.output_text.done"},
                     {"item_id", itemId},
                     {"output_index", index},
                     {"content_index", 0},
                     {"text", reply.text}});
    output.push_back(messageItem(itemId, reply.text, true));
    events += event(
        {{"type", "response.output_item.done"}, {"output_index", index}, {"item", output.back()}});
  }
  if (!reply.functionName.empty()) {
    std::size_t index = output.size();
    events += event({{"type", "response.output_item.added"},
                     {"output_index", index},
                     {"item", callItem(id, reply, false)}});
    events += event({{"type", "response.function_call_arguments.delta"},
                     {"item_id", "fc_" + id},
                     {"output_index", index},
                     {"delta", reply.arguments.dump()}});
    output.push_back(callItem(id, reply, true));
    events += event(
        {{"type", "response.output_item.done"}, {"output_index", index}, {"item", output.back()}});
  }
  json usage = {{"input_tokens", 10},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 5},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 15}};
  events += event({{"type", "response.completed"},
                   {"response",
                    {{"id", responseId},
                     {"object", "response"},
                     {"model", model},
                     {"status", "completed"},
                     {"output", output},
                     {"usage", usage}}}});
  return events;
}

std::string plainReply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The path of a target in origin form or absolute form, without its query.
std::string targetPath(const std::string& target) {
  std::string path = target;
  if (std::size_t scheme = path.find("://"); scheme != std::string::npos) {
    std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  return path.substr(0, path.find('?'));
}

bool isResponseRequest(const RecordedRequest& request) {
  return request.method == "POST" && targetPath(request.target) == "/v1/responses";
}

}  // namespace

FakeResponse FakeResponse::message(std::string text) {
  return FakeResponse{std::move(text)};
}

FakeResponse FakeResponse::functionCall(std::string name, json arguments, std::string leadText) {
  return FakeResponse{std::move(leadText), std::move(name), std::move(arguments)};
}

FakeResponse FakeResponse::shellCall(std::string command, std::string leadText) {
  return functionCall("exec_command", {{"cmd", std::move(command)}}, std::move(leadText));
}

FakeResponsesApi::FakeResponsesApi() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("fake responses API: socket");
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
    throw std::runtime_error("fake responses API: bind");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeResponsesApi::~FakeResponsesApi() {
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

std::string FakeResponsesApi::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeResponsesApi::enqueue(FakeResponse reply) {
  std::lock_guard hold(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeResponsesApi::setDefaultReply(FakeResponse reply) {
  std::lock_guard hold(mutex_);
  default_ = std::move(reply);
}

void FakeResponsesApi::hold() {
  std::lock_guard hold(mutex_);
  held_ = true;
}

void FakeResponsesApi::release() {
  {
    std::lock_guard hold(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeResponsesApi::requests() const {
  std::lock_guard hold(mutex_);
  return requests_;
}

std::vector<json> FakeResponsesApi::responseBodies() const {
  std::vector<json> bodies;
  for (const RecordedRequest& request : requests()) {
    if (isResponseRequest(request)) bodies.push_back(json::parse(request.body, nullptr, false));
  }
  return bodies;
}

std::vector<std::string> FakeResponsesApi::strayRequests() const {
  std::lock_guard hold(mutex_);
  return stray_;
}

bool FakeResponsesApi::waitForResponseRequests(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  return changed_.wait_for(hold, limit, [&] { return responseCount_ >= count; });
}

FakeResponse FakeResponsesApi::nextReply(std::size_t number) {
  std::lock_guard hold(mutex_);
  if (!queue_.empty()) {
    FakeResponse reply = std::move(queue_.front());
    queue_.pop_front();
    return reply;
  }
  if (default_) return *default_;
  return FakeResponse::message("Fake reply " + std::to_string(number) + ".");
}

void FakeResponsesApi::acceptLoop() {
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

// The request line, the headers and a Content-Length body (the CLI sends no chunked bodies;
// one arriving is kept as received).
std::optional<RecordedRequest> FakeResponsesApi::readRequest(int fd) {
  std::string buffer;
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!receiveMore(fd, buffer, stopping_)) return std::nullopt;
  }
  RecordedRequest request;
  std::size_t lineEnd = buffer.find("\r\n");
  std::string line = buffer.substr(0, lineEnd);
  std::size_t space = line.find(' ');
  std::size_t space2 = line.find(' ', space + 1);
  request.method = line.substr(0, space);
  request.target = line.substr(space + 1, space2 - space - 1);
  for (std::size_t at = lineEnd + 2; at < headEnd;) {
    std::size_t next = buffer.find("\r\n", at);
    std::string header = buffer.substr(at, next - at);
    if (std::size_t colon = header.find(':'); colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t value = header.find_first_not_of(' ', colon + 1);
      request.headers[name] = value == std::string::npos ? "" : header.substr(value);
    }
    at = next + 2;
  }
  std::size_t length = 0;
  if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
    length = std::stoul(found->second);
  }
  std::size_t bodyStart = headEnd + 4;
  while (buffer.size() < bodyStart + length) {
    if (!receiveMore(fd, buffer, stopping_)) return std::nullopt;
  }
  request.body = buffer.substr(bodyStart, length);
  return request;
}

// One request per connection (the reply closes it), which every HTTP client handles.
void FakeResponsesApi::serve(int fd) {
  std::optional<RecordedRequest> request = readRequest(fd);
  if (!request) return;
  bool responses = isResponseRequest(*request);
  std::size_t number = 0;
  {
    std::lock_guard hold(mutex_);
    requests_.push_back(*request);
    if (responses) {
      number = ++responseCount_;
    } else {
      stray_.push_back(request->method + " " + request->target);
    }
  }
  changed_.notify_all();
  if (request->method == "CONNECT") {
    sendText(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!responses) {
    sendText(fd, plainReply("404 Not Found", R"({"error":{"message":"not found"}})"));
    return;
  }
  {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [&] { return !held_ || stopping_; });
  }
  json body = json::parse(request->body, nullptr, false);
  std::string model = body.is_object() && body.value("model", json()).is_string()
                          ? body["model"].get<std::string>()
                          : "gpt-fake";
  sendText(fd,
           "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
           "Connection: close\r\n\r\n" +
               streamedReply(nextReply(number), number, model));
}

}  // namespace corvane::test
