// A fake Gemini API (generativelanguage, v1beta) on loopback for tests that run the real Gemini
// CLI.
//
// It listens on 127.0.0.1 (a free port) and answers what the CLI calls when GOOGLE_GEMINI_BASE_URL
// points at `url()`:
//   POST /v1beta/models/<model>:streamGenerateContent?alt=sse  the conversation: scripted replies
//        taken in order from a queue, sent as server-sent events ("data: <response>" lines);
//   POST /v1beta/models/<model>:generateContent  the CLI's side requests (model routing, checks):
//        one JSON response whose text is the side reply (at first "{}"), never from the queue;
//   POST /v1beta/models/<model>:countTokens  a fixed count.
// Anything else gets 404. When the queue is empty a conversation request is answered with the
// text "Fake reply N." (N counting conversation requests). Every request is recorded, so a test
// can check what the CLI sent. The fake is also the CLI's HTTPS_PROXY / HTTP_PROXY (gemini_cli.h
// sets it, with NO_PROXY for loopback): a CONNECT (a tunnel to anywhere else) is refused with 403
// and recorded, so nothing leaves the machine.
//
// `hold()` keeps conversation requests waiting (the CLI sees a slow model) until `release()`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_http.h"

namespace corvane::test {

// One part of a model reply: text, or a function call (name and arguments object).
struct GeminiPart {
  std::string text;
  std::string functionName;
  nlohmann::json functionArgs = nlohmann::json::object();
};

struct GeminiReply {
  std::vector<GeminiPart> parts;

  static GeminiReply text(std::string text);
  // An optional lead text, then one call of `function`: the CLI runs the tool and asks again with
  // its result (a functionResponse part).
  static GeminiReply functionCall(std::string function, nlohmann::json args,
                                  std::string leadText = "");
};

// A request as the fake received it (a path with its query, or a CONNECT host, as its target).
struct GeminiRequest : RecordedRequest {
  // "streamGenerateContent", "generateContent", "countTokens"..., or empty when the target is not
  // a model method.
  std::string modelMethod() const;
  std::string model() const;  // the <model> of a model method's target
};

class FakeGeminiApi {
 public:
  FakeGeminiApi();
  ~FakeGeminiApi();
  FakeGeminiApi(const FakeGeminiApi&) = delete;
  FakeGeminiApi& operator=(const FakeGeminiApi&) = delete;

  std::uint16_t port() const { return http_.port(); }
  std::string url() const { return http_.url(); }

  // Replies to the next conversation requests, in order.
  void enqueue(GeminiReply reply);
  // The text of every side request's reply.
  void setSideReply(std::string text);

  void hold();
  void release();

  std::vector<GeminiRequest> requests() const;
  // The parsed bodies of the conversation requests received so far.
  std::vector<nlohmann::json> conversationBodies() const;
  // Targets of refused CONNECT requests: tunnels the CLI tried to open past the fake.
  std::vector<std::string> refusedTunnels() const;
  // Requests that were neither a model method nor a CONNECT (answered 404).
  std::vector<std::string> unknownTargets() const;
  bool waitForConversationRequests(std::size_t count, std::chrono::milliseconds limit);

 private:
  void serve(int fd);
  void answer(int fd, const GeminiRequest& request);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<GeminiReply> queue_;
  std::string sideReply_ = "{}";
  bool held_ = false;
  std::vector<GeminiRequest> requests_;
  std::size_t conversationCount_ = 0;
  // Last: its threads serve with the members above.
  FakeHttpListener http_{[this](int fd) { serve(fd); }};
};

}  // namespace corvane::test
