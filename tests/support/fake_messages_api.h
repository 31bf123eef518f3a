// A fake Anthropic Messages API on loopback for tests that run the real Claude Code CLI.
//
// It listens on 127.0.0.1 (a free port) and answers POST /v1/messages with scripted replies,
// streamed as the real API streams them (server-sent events: message_start, content blocks with
// their deltas, message_delta, message_stop), or as one JSON message when the request asks for no
// stream. Replies are taken in order from a queue; when it is empty a default text reply answers.
// Every request is recorded, so a test can check what the CLI sent. Point both the CLI's
// ANTHROPIC_BASE_URL and its HTTPS_PROXY / HTTP_PROXY at `url()` (claude_cli.h does): requests the
// CLI sends through the proxy arrive here in absolute form and are served the same way; a CONNECT
// (a tunnel to anywhere else) is refused with 403 and recorded, so nothing leaves the machine.
//
// `hold()` keeps message requests waiting (the CLI sees a slow model) until `release()`, which
// lets a test look at what happens while a run is under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_http.h"

namespace corvane::test {

// One content block of a reply: text, or a tool call (name and input object).
struct FakeBlock {
  std::string text;
  std::string toolName;
  nlohmann::json toolInput = nlohmann::json::object();
};

struct FakeReply {
  std::vector<FakeBlock> blocks;

  static FakeReply text(std::string text);
  // An optional lead text, then one call of `tool`: the CLI runs it and asks again with its result.
  static FakeReply toolCall(std::string tool, nlohmann::json input, std::string leadText = "");
};

class FakeMessagesApi {
 public:
  FakeMessagesApi();
  ~FakeMessagesApi();
  FakeMessagesApi(const FakeMessagesApi&) = delete;
  FakeMessagesApi& operator=(const FakeMessagesApi&) = delete;

  std::uint16_t port() const { return http_.port(); }
  std::string url() const;  // http://127.0.0.1:<port>

  // Replies to the next message requests, in order.
  void enqueue(FakeReply reply);
  // The reply once the queue is empty (at first: text "Fake reply N." with N counting requests).
  void setDefaultReply(FakeReply reply);

  // From now on, requests that offer no tools (the CLI's side requests, such as the title an
  // interactive session asks for) get the default reply and leave the queue to the conversation.
  void keepQueueForToolRequests();

  // Replies to the next requests whose first user message holds `marker` (a subagent's requests
  // start with the prompt its parent gave it), in order, ahead of the main queue; once these run
  // out such requests take the main queue again.
  void enqueueForPrompt(std::string marker, FakeReply reply);

  void hold();
  void release();

  std::vector<RecordedRequest> requests() const;
  // The parsed bodies of the POST /v1/messages requests received so far.
  std::vector<nlohmann::json> messageBodies() const;
  // Targets of refused CONNECT requests: tunnels the CLI tried to open past the fake.
  std::vector<std::string> refusedTunnels() const;
  // The most message requests that were ever being answered at the same time.
  std::size_t mostAtOnce() const;
  bool waitForMessageRequests(std::size_t count, std::chrono::milliseconds limit);

 private:
  void serve(int fd);
  FakeReply nextReply(std::size_t number, bool offersTools, const std::string& firstPrompt);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FakeReply> queue_;
  std::deque<std::pair<std::string, FakeReply>> promptQueue_;
  std::vector<FakeBlock> defaultBlocks_;
  bool held_ = false;
  bool queueForToolRequests_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> refusedTunnels_;
  std::size_t messageCount_ = 0;
  std::size_t atOnce_ = 0;
  std::size_t mostAtOnce_ = 0;
  // Last: its threads serve with the members above.
  FakeHttpListener http_{[this](int fd) { serve(fd); }};
};

}  // namespace corvane::test
