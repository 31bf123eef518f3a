/*
 * Answers model requests with scripted event streams and logs whatever else arrives. A test thread
 * queues replies and reads the logs while the listener's connection threads run the handler, and
 * one mutex guards what they share. The handler records a request first, turns away those that are
 * not for the model, waits while the fake is held, and then takes a reply and streams it. A
 * condition variable serves both directions: it tells a waiting test that a request came in, and
 * tells held handlers that they may go on.
 */
#include "fake_responses_api.h"

namespace corvane::test {

using nlohmann::json;

namespace {

// The event name is read from the payload, so the two cannot differ; data must be an object with a
// string "type", as operator[] on a const object requires the key to exist.
std::string event(const json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

json messageItem(const std::string& id, const std::string& text, bool done) {
  json content = json::array();
  // The text goes in when the item is done; the item announced at the start has an empty content
  // array, and the delta events supply the text in between.
  if (done)
    content.push_back({{"type", "output_text"}, {"text", text}, {"annotations", json::array()}});
  return {{"type", "message"},
          {"id", id},
          {"role", "assistant"},
          {"status", done ? "completed" : "in_progress"},
          {"content", content}};
}

// Builds both the opening and the finished form of a call, so the ids match: request 3 gives
// "fc_3" for the item and "call_3" for the call. The arguments are a string of JSON text, empty
// until done.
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
  // Collects the finished items; its size gives the next output_index, and the whole array is
  // repeated in response.completed. With text and a call the indexes are 0 and 1; with a call
  // alone it is 0. A reply with neither still sends the created and completed events, with an
  // empty output.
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
    // The item_id must equal the id callItem() builds, prefix included, for the delta to belong to
    // the announced item.
    events += event({{"type", "response.function_call_arguments.delta"},
                     {"item_id", "fc_" + id},
                     {"output_index", index},
                     {"delta", reply.arguments.dump()}});
    output.push_back(callItem(id, reply, true));
    events += event(
        {{"type", "response.output_item.done"}, {"output_index", index}, {"item", output.back()}});
  }
  // Fixed counts, whatever the reply holds; the total is the sum of input and output, 10 + 5 = 15.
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

// Compares the path without host or query, so a request sent through the proxy in absolute form
// matches like a direct one.
bool isResponseRequest(const RecordedRequest& request) {
  return request.method == "POST" && targetPath(request.target) == "/v1/responses";
}

}  // namespace

FakeResponse FakeResponse::message(std::string text) {
  return FakeResponse{std::move(text)};
}

FakeResponse FakeResponse::functionCall(std::string name, json arguments, std::string leadText) {
  // Fills the members in the order they are declared, text first, so reordering the fields of
  // FakeResponse would break this call.
  return FakeResponse{std::move(leadText), std::move(name), std::move(arguments)};
}

FakeResponse FakeResponse::shellCall(std::string command, std::string leadText) {
  return functionCall("exec_command", {{"cmd", std::move(command)}}, std::move(leadText));
}

FakeResponsesApi::FakeResponsesApi() = default;

FakeResponsesApi::~FakeResponsesApi() {
  // stop() waits for the handler threads, and a held one would not return by itself, so release()
  // is passed to wake them. It happens here, before the members those threads use are destroyed.
  http_.stop([this] { release(); });
}

std::string FakeResponsesApi::url() const {
  return http_.url();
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
    // Works on the copy requests() returns, outside the lock; a malformed body is kept as a
    // discarded value, so the list still has one entry per response request.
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
  // The count rises before a handler starts its hold wait, so a test can see held requests here;
  // the result is false when the limit runs out first.
  return changed_.wait_for(hold, limit, [&] { return responseCount_ >= count; });
}

FakeResponse FakeResponsesApi::nextReply(std::size_t number) {
  std::lock_guard hold(mutex_);
  if (!queue_.empty()) {
    FakeResponse reply = std::move(queue_.front());
    queue_.pop_front();
    return reply;
  }
  // Copied, not moved, so the default stays for later requests. Having an optional means that even
  // a default with no text and no call is used once set.
  if (default_) return *default_;
  return FakeResponse::message("Fake reply " + std::to_string(number) + ".");
}

// One request per connection (the reply closes it), which every HTTP client handles.
void FakeResponsesApi::serve(int fd) {
  std::optional<RecordedRequest> request = readHttpRequest(fd, http_);
  if (!request) return;
  // A CONNECT is never a response request, as that needs POST, so it is logged as stray below and
  // leaves before the hold wait.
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
  // Wakes tests waiting for a count; held handlers wake as well, check their condition again and
  // go back to sleep.
  changed_.notify_all();
  if (request->method == "CONNECT") {
    sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!responses) {
    sendAll(fd,
            httpReply("404 Not Found", "application/json", R"({"error":{"message":"not found"}})"));
    return;
  }
  {
    std::unique_lock hold(mutex_);
    // Goes on when released or when the listener is stopping. The lock is dropped at the end of
    // this block because nextReply() takes the same mutex.
    changed_.wait(hold, [&] { return !held_ || http_.stopping(); });
  }
  json body = json::parse(request->body, nullptr, false);
  std::string model = body.is_object() && body.value("model", json()).is_string()
                          ? body["model"].get<std::string>()
                          : "gpt-fake";
  // The reply is taken after the hold, so with several requests held the queue goes in the order
  // the handlers wake, which may differ from their numbers. The stream has no Content-Length and
  // ends when the connection closes.
  sendAll(fd,
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
          "Connection: close\r\n\r\n" +
              streamedReply(nextReply(number), number, model));
}

}  // namespace corvane::test
