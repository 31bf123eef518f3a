/*
 * Scripted server side of a message exchange: a test thread queues replies and reads back what
 * arrived, while the listener's connection threads serve requests, with one mutex guarding the
 * queues, the log and the counters they share. A message request is recorded and counted, waits
 * while the fake is held, and picks its reply after that wait, so a reply queued during a hold can
 * still answer it. The free functions turn the picked reply into JSON, as an event stream or as
 * one object. To look at a run midway, a test calls hold(), waits for the request count, then
 * calls release().
 */
#include "fake_messages_api.h"

#include <algorithm>
#include <optional>

namespace corvane::test {

using nlohmann::json;

namespace {

// The text of the request's first user message (its content string, or its text blocks joined).
std::string firstUserPrompt(const json& body) {
  // value() throws on JSON that is not an object, so is_object() is tested first; a missing
  // "messages" becomes null, which is no array, and the prompt is then empty.
  if (!body.is_object() || !body.value("messages", json()).is_array()) return {};
  for (const json& message : body["messages"]) {
    if (!message.is_object() || message.value("role", "") != "user") continue;
    const json content = message.value("content", json());
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array()) {
      for (const json& block : content) {
        if (block.is_object() && block.value("text", json()).is_string()) {
          text += block["text"].get<std::string>();
        }
      }
    }
    // Ends at the first user message even when it held no text, so later turns never decide the
    // routing.
    return text;
  }
  return {};
}

std::string sseEvent(std::string_view name, const json& data) {
  // dump() without an indent gives one line and escapes newlines inside strings, so the payload
  // fits a single data line; the blank line ends the event.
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
  // The request number and block index keep ids distinct across replies and within one: the second
  // block of the reply to request 3 gets "toolu_fake_3_1".
  return {{"type", "tool_use"},
          {"id", "toolu_fake_" + std::to_string(number) + "_" + std::to_string(index)},
          {"name", block.toolName},
          {"input", block.toolInput}};
}

std::string stopReason(const FakeReply& reply) {
  // One tool block among the blocks is enough for "tool_use", with or without lead text; a reply
  // with no blocks ends as "end_turn".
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
    // The block is opened with its text or input emptied, because the delta that follows carries
    // the content; keeping it here would send it twice.
    json opened = contentOf(block, number, i);
    json delta;
    if (block.toolName.empty()) {
      opened["text"] = "";
      delta = {{"type", "text_delta"}, {"text", block.text}};
    } else {
      opened["input"] = json::object();
      // partial_json is a string holding JSON text, not an object, hence the dump().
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

FakeMessagesApi::FakeMessagesApi() = default;

FakeMessagesApi::~FakeMessagesApi() {
  // Held handlers sleep on changed_ and stop() waits for their threads, so release() is passed as
  // the wake call. Stopping here also ends those threads while the mutex, queues and log they use
  // still exist.
  http_.stop([this] { release(); });
}

std::string FakeMessagesApi::url() const {
  return http_.url();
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
  // requests() takes the lock and returns a copy, so parsing runs without the mutex. A body that
  // is not valid JSON adds a discarded value to the list instead of throwing.
  for (const RecordedRequest& request : requests()) {
    if (request.method == "POST" && targetPath(request.target) == "/v1/messages") {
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
  // Requests are counted on arrival, before the hold wait, so this can return true while they are
  // still held; false means the limit passed first.
  return changed_.wait_for(hold, limit, [&] { return messageCount_ >= count; });
}

void FakeMessagesApi::keepQueueForToolRequests() {
  std::lock_guard hold(mutex_);
  queueForToolRequests_ = true;
}

void FakeMessagesApi::enqueueForPrompt(std::string marker, FakeReply reply) {
  std::lock_guard hold(mutex_);
  promptQueue_.emplace_back(std::move(marker), std::move(reply));
}

FakeReply FakeMessagesApi::nextReply(std::size_t number, bool offersTools,
                                     const std::string& firstPrompt) {
  // Takes the mutex itself, so a caller must not already hold it.
  std::lock_guard hold(mutex_);
  for (auto routed = promptQueue_.begin(); routed != promptQueue_.end(); ++routed) {
    // The earliest entry whose marker occurs in the prompt wins and is used up. With markers
    // "alpha" and "beta" queued and the prompt "run beta", the second entry goes and the first
    // stays for a later request.
    if (firstPrompt.find(routed->first) == std::string::npos) continue;
    FakeReply reply = std::move(routed->second);
    promptQueue_.erase(routed);
    return reply;
  }
  // A request without tools skips the queue once queueForToolRequests_ is set; the marker search
  // above has already run, so a matching prompt is routed with or without tools.
  if (!queue_.empty() && (offersTools || !queueForToolRequests_)) {
    FakeReply reply = std::move(queue_.front());
    queue_.pop_front();
    return reply;
  }
  // The blocks are copied, so the default can answer repeatedly; a default set with no blocks
  // counts as unset and gives the numbered text.
  if (!defaultBlocks_.empty()) return FakeReply{defaultBlocks_};
  return FakeReply::text("Fake reply " + std::to_string(number) + ".");
}

// One request per connection (the reply closes it), which every HTTP client handles.
void FakeMessagesApi::serve(int fd) {
  std::optional<RecordedRequest> read = readHttpRequest(fd, http_);
  if (!read) return;
  RecordedRequest& request = *read;
  if (request.method == "CONNECT") {
    {
      std::lock_guard hold(mutex_);
      refusedTunnels_.push_back(request.target);
      requests_.push_back(request);
    }
    sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }

  std::string path = targetPath(request.target);
  bool message = request.method == "POST" && path == "/v1/messages";
  std::size_t number = 0;
  {
    std::lock_guard hold(mutex_);
    requests_.push_back(request);
    if (message) {
      number = ++messageCount_;
      // Counts this request as in progress until its reply is sent, the hold wait included: two
      // requests held together raise the peak to 2, and it stays 2 after both finish.
      mostAtOnce_ = std::max(mostAtOnce_, ++atOnce_);
    }
  }
  changed_.notify_all();

  if (!message) {
    if (request.method == "POST" && path == "/v1/messages/count_tokens") {
      sendAll(fd, httpReply("200 OK", "application/json", R"({"input_tokens":10})"));
    } else {
      sendAll(fd, httpReply("404 Not Found", "application/json",
                            R"({"type":"error","error":{"type":"not_found_error"}})"));
    }
    return;
  }

  // Parsing without exceptions turns a malformed body into a discarded value, which is not an
  // object, so the model, stream and tools checks all take their fallbacks.
  json body = json::parse(request.body, nullptr, false);
  std::string model = body.is_object() && body.value("model", json()).is_string()
                          ? body["model"].get<std::string>()
                          : "claude-fake";
  bool stream = body.is_object() && body.value("stream", false) == true;
  {
    std::unique_lock hold(mutex_);
    // The stopping() test lets a handler through even if the fake is held while shutting down. The
    // lock ends with this block, since nextReply() locks the same mutex.
    changed_.wait(hold, [&] { return !held_ || http_.stopping(); });
  }
  bool offersTools =
      body.is_object() && body.value("tools", json()).is_array() && !body["tools"].empty();
  FakeReply reply = nextReply(number, offersTools, firstUserPrompt(body));
  if (stream) {
    // No Content-Length is sent, so the close of the connection marks the end of the stream.
    sendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n" +
                streamedReply(reply, number, model));
  } else {
    sendAll(fd, httpReply("200 OK", "application/json", wholeReply(reply, number, model)));
  }
  {
    std::lock_guard hold(mutex_);
    --atOnce_;
  }
}

}  // namespace corvane::test
