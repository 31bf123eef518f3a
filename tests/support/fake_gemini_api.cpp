#include "fake_gemini_api.h"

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
constexpr std::string_view modelsPrefix = "/v1beta/models/";

// Writes all of `bytes` unless the peer goes away.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends what the peer sent next; false when it closed, the fake stops or the request is too big.
bool receive(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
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

std::string reply(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

json partOf(const GeminiPart& part) {
  if (part.functionName.empty()) return {{"text", part.text}};
  return {{"functionCall", {{"name", part.functionName}, {"args", part.functionArgs}}}};
}

// One GenerateContentResponse holding the whole reply, finished.
json responseOf(const GeminiReply& answer, const std::string& model, std::size_t number) {
  json parts = json::array();
  for (const GeminiPart& part : answer.parts) parts.push_back(partOf(part));
  return {{"candidates",
           {{{"content", {{"role", "model"}, {"parts", parts}}},
             {"finishReason", "STOP"},
             {"index", 0}}}},
          {"usageMetadata",
           {{"promptTokenCount", 10}, {"candidatesTokenCount", 5}, {"totalTokenCount", 15}}},
          {"modelVersion", model},
          {"responseId", "fake-response-" + std::to_string(number)}};
}

}  // namespace

GeminiReply GeminiReply::text(std::string text) {
  return GeminiReply{{GeminiPart{std::move(text)}}};
}

GeminiReply GeminiReply::functionCall(std::string function, json args, std::string leadText) {
  GeminiReply answer;
  if (!leadText.empty()) answer.parts.push_back(GeminiPart{std::move(leadText)});
  answer.parts.push_back(GeminiPart{"", std::move(function), std::move(args)});
  return answer;
}

std::string GeminiRequest::modelMethod() const {
  std::string path = target.substr(0, target.find('?'));
  if (!path.starts_with(modelsPrefix)) return "";
  std::size_t colon = path.rfind(':');
  return colon == std::string::npos ? "" : path.substr(colon + 1);
}

std::string GeminiRequest::model() const {
  std::string path = target.substr(0, target.find('?'));
  if (!path.starts_with(modelsPrefix)) return "";
  std::string rest = path.substr(modelsPrefix.size());
  return rest.substr(0, rest.rfind(':'));
}

FakeGeminiApi::FakeGeminiApi() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("fake Gemini API: socket");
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
    throw std::runtime_error("fake Gemini API: bind");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeGeminiApi::~FakeGeminiApi() {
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

std::string FakeGeminiApi::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeGeminiApi::enqueue(GeminiReply answer) {
  std::lock_guard hold(mutex_);
  queue_.push_back(std::move(answer));
}

void FakeGeminiApi::setSideReply(std::string text) {
  std::lock_guard hold(mutex_);
  sideReply_ = std::move(text);
}

void FakeGeminiApi::hold() {
  std::lock_guard hold(mutex_);
  held_ = true;
}

void FakeGeminiApi::release() {
  {
    std::lock_guard hold(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

std::vector<GeminiRequest> FakeGeminiApi::requests() const {
  std::lock_guard hold(mutex_);
  return requests_;
}

std::vector<json> FakeGeminiApi::conversationBodies() const {
  std::vector<json> bodies;
  for (const GeminiRequest& request : requests()) {
    if (request.modelMethod() == "streamGenerateContent") {
      bodies.push_back(json::parse(request.body, nullptr, false));
    }
  }
  return bodies;
}

std::vector<std::string> FakeGeminiApi::refusedTunnels() const {
  std::vector<std::string> targets;
  for (const GeminiRequest& request : requests()) {
    if (request.method == "CONNECT") targets.push_back(request.target);
  }
  return targets;
}

std::vector<std::string> FakeGeminiApi::unknownTargets() const {
  std::vector<std::string> targets;
  for (const GeminiRequest& request : requests()) {
    if (request.method != "CONNECT" && request.modelMethod().empty()) {
      targets.push_back(request.method + " " + request.target);
    }
  }
  return targets;
}

bool FakeGeminiApi::waitForConversationRequests(std::size_t count,
                                                std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  return changed_.wait_for(hold, limit, [&] { return conversationCount_ >= count; });
}

void FakeGeminiApi::acceptLoop() {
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

// One request per connection (every reply closes it). The CLI sends its bodies with a
// Content-Length.
void FakeGeminiApi::serve(int fd) {
  std::string buffer;
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!receive(fd, buffer, stopping_)) return;
  }
  GeminiRequest request;
  std::string_view head = std::string_view(buffer).substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  std::size_t space = first.find(' ');
  std::size_t space2 = first.find(' ', space + 1);
  request.method = std::string(first.substr(0, space));
  request.target = std::string(first.substr(space + 1, space2 - space - 1));
  while (lineEnd != std::string_view::npos) {
    std::size_t next = head.find("\r\n", lineEnd + 2);
    std::string_view line = head.substr(lineEnd + 2, next == head.npos ? next : next - lineEnd - 2);
    if (std::size_t colon = line.find(':'); colon != line.npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      request.headers[name] = value == line.npos ? "" : std::string(line.substr(value));
    }
    lineEnd = next;
  }
  std::size_t length = 0;
  if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
    length = std::stoul(found->second);
  }
  std::size_t bodyStart = headEnd + 4;
  while (buffer.size() < bodyStart + length) {
    if (!receive(fd, buffer, stopping_)) return;
  }
  request.body = buffer.substr(bodyStart, length);
  answer(fd, request);
}

void FakeGeminiApi::answer(int fd, const GeminiRequest& request) {
  std::string method = request.modelMethod();
  bool conversation = method == "streamGenerateContent";
  std::size_t number = 0;
  std::string side;
  {
    std::lock_guard hold(mutex_);
    requests_.push_back(request);
    if (conversation) number = ++conversationCount_;
    side = sideReply_;
  }
  changed_.notify_all();

  if (request.method == "CONNECT") {
    writeAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (method == "countTokens") {
    writeAll(fd, reply("200 OK", "application/json", R"({"totalTokens":10})"));
  } else if (method == "generateContent") {
    writeAll(fd, reply("200 OK", "application/json",
                       responseOf(GeminiReply::text(side), request.model(), 0).dump()));
  } else if (!conversation) {
    writeAll(fd, reply("404 Not Found", "application/json",
                       R"({"error":{"code":404,"message":"not found","status":"NOT_FOUND"}})"));
  } else {
    GeminiReply answer;
    {
      std::unique_lock hold(mutex_);
      changed_.wait(hold, [&] { return !held_ || stopping_; });
      if (!queue_.empty()) {
        answer = std::move(queue_.front());
        queue_.pop_front();
      } else {
        answer = GeminiReply::text("Fake reply " + std::to_string(number) + ".");
      }
    }
    writeAll(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
             "Connection: close\r\n\r\ndata: " +
                 responseOf(answer, request.model(), number).dump() + "\r\n\r\n");
  }
}

}  // namespace corvane::test
