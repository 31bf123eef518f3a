/*
 * Plays the Gemini API for one CLI: each connection brings one request, which is recorded first
 * and then answered according to the method in its target. Conversation requests take scripted
 * replies from a queue and can be held back; the other kinds are answered at once. One mutex
 * guards the queue, the hold flag and the records, since connections are served on threads of
 * their own while the test reads and scripts. One condition variable serves both the test waiting
 * for requests and the requests waiting for release.
 */
#include "fake_gemini_api.h"

namespace corvane::test {

using nlohmann::json;

namespace {

constexpr std::string_view modelsPrefix = "/v1beta/models/";

json partOf(const GeminiPart& part) {
  // The function name decides the kind of part: once it is set, the text is ignored.
  if (part.functionName.empty()) return {{"text", part.text}};
  return {{"functionCall", {{"name", part.functionName}, {"args", part.functionArgs}}}};
}

// One GenerateContentResponse holding the whole reply, finished.
json responseOf(const GeminiReply& answer, const std::string& model, std::size_t number) {
  // The token counts are fixed and agree with each other (10 + 5 = 15); only the parts, the model
  // and the number in responseId vary.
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
  // The lead text is a part of its own before the call, since one part holds either text or a
  // call.
  if (!leadText.empty()) answer.parts.push_back(GeminiPart{std::move(leadText)});
  answer.parts.push_back(GeminiPart{"", std::move(function), std::move(args)});
  return answer;
}

std::string GeminiRequest::modelMethod() const {
  // The query goes first, so that a colon in it is not taken for the method's:
  // "/v1beta/models/m:countTokens?k=a:b" gives "countTokens". A target without a colon gives an
  // empty name.
  std::string path = target.substr(0, target.find('?'));
  if (!path.starts_with(modelsPrefix)) return "";
  std::size_t colon = path.rfind(':');
  return colon == std::string::npos ? "" : path.substr(colon + 1);
}

std::string GeminiRequest::model() const {
  std::string path = target.substr(0, target.find('?'));
  if (!path.starts_with(modelsPrefix)) return "";
  std::string rest = path.substr(modelsPrefix.size());
  // Without a colon rfind() gives npos and the whole rest is the model.
  return rest.substr(0, rest.rfind(':'));
}

FakeGeminiApi::FakeGeminiApi() = default;

FakeGeminiApi::~FakeGeminiApi() {
  // Stops the threads while the members they use still exist. A held request has to be woken by
  // release(), or joining its thread would not end.
  http_.stop([this] { release(); });
}

void FakeGeminiApi::enqueue(GeminiReply answer) {
  std::lock_guard hold(mutex_);
  // No notification is needed: a request does not wait for the queue to fill but takes the default
  // reply when it is empty.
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
  // Notified after the lock is given up, so a woken thread does not run straight into it.
  changed_.notify_all();
}

std::vector<GeminiRequest> FakeGeminiApi::requests() const {
  std::lock_guard hold(mutex_);
  // Returns a copy, so the filters below work through it without holding the lock.
  return requests_;
}

std::vector<json> FakeGeminiApi::conversationBodies() const {
  std::vector<json> bodies;
  for (const GeminiRequest& request : requests()) {
    if (request.modelMethod() == "streamGenerateContent") {
      // A body that is not JSON stays in the list as a discarded value, which keeps one entry per
      // conversation request.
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
    // A CONNECT has no model method either, so it is excluded by name.
    if (request.method != "CONNECT" && request.modelMethod().empty()) {
      targets.push_back(request.method + " " + request.target);
    }
  }
  return targets;
}

bool FakeGeminiApi::waitForConversationRequests(std::size_t count,
                                                std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  // Counts from the creation of the fake, not from this call, and counts a request on arrival, so
  // this also returns while replies are held.
  return changed_.wait_for(hold, limit, [&] { return conversationCount_ >= count; });
}

// One request per connection (every reply closes it).
void FakeGeminiApi::serve(int fd) {
  std::optional<RecordedRequest> request = readHttpRequest(fd, http_);
  if (request) answer(fd, GeminiRequest{std::move(*request)});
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

  // Checked before the 404 branch, which would otherwise catch it.
  if (request.method == "CONNECT") {
    sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (method == "countTokens") {
    sendAll(fd, httpReply("200 OK", "application/json", R"({"totalTokens":10})"));
  } else if (method == "generateContent") {
    sendAll(fd, httpReply("200 OK", "application/json",
                          responseOf(GeminiReply::text(side), request.model(), 0).dump()));
  } else if (!conversation) {
    sendAll(fd, httpReply("404 Not Found", "application/json",
                          R"({"error":{"code":404,"message":"not found","status":"NOT_FOUND"}})"));
  } else {
    GeminiReply answer;
    {
      std::unique_lock hold(mutex_);
      // The queue is looked at only after the wait, so a reply added during a hold is still used.
      // Several held requests take replies in the order they wake, while their numbers follow
      // arrival.
      changed_.wait(hold, [&] { return !held_ || http_.stopping(); });
      if (!queue_.empty()) {
        answer = std::move(queue_.front());
        queue_.pop_front();
      } else {
        answer = GeminiReply::text("Fake reply " + std::to_string(number) + ".");
      }
    }
    // The whole reply is a single event. There is no Content-Length, so the end of the connection
    // marks the end of the stream.
    sendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\ndata: " +
                responseOf(answer, request.model(), number).dump() + "\r\n\r\n");
  }
}

}  // namespace corvane::test
