// A fake OpenAI Responses API on loopback for tests that run the real Codex CLI.
//
// It listens on 127.0.0.1 (a free port) and answers POST /v1/responses with scripted replies,
// streamed as the real API streams them (server-sent events: response.created, each output item
// added, its text or argument deltas, the item done, response.completed with the usage). Replies
// are taken in order from a queue; when it is empty a default text reply answers. A reply is an
// optional assistant text and an optional function call; Codex runs the call and asks again with
// a "function_call_output" input item, which the next reply answers.
//
// Every request is recorded. Point the CLI's model provider at `url() + "/v1"` and its
// HTTPS_PROXY / HTTP_PROXY / ALL_PROXY at `url()` (codex_cli.h does): requests sent through the
// proxy arrive here in absolute form and are served the same way; a CONNECT (a tunnel to anywhere
// else, e.g. github.com for the plugin catalogue) is refused with 403 and recorded, and any other
// request than POST /v1/responses is answered 404 and recorded as stray, so a test can check that
// nothing tried to leave the machine.
//
// `hold()` keeps response requests waiting (the CLI sees a slow model) until `release()`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_http.h"

namespace corvane::test {

struct FakeResponse {
  std::string text;          // an assistant message, when not empty
  std::string functionName;  // a function call after the text, when not empty
  nlohmann::json arguments = nlohmann::json::object();

  static FakeResponse message(std::string text);
  static FakeResponse functionCall(std::string name, nlohmann::json arguments,
                                   std::string leadText = "");
  // Codex's shell tool: exec_command with {"cmd": command}.
  static FakeResponse shellCall(std::string command, std::string leadText = "");
};

class FakeResponsesApi {
 public:
  FakeResponsesApi();
  ~FakeResponsesApi();
  FakeResponsesApi(const FakeResponsesApi&) = delete;
  FakeResponsesApi& operator=(const FakeResponsesApi&) = delete;

  std::uint16_t port() const { return http_.port(); }
  std::string url() const;  // http://127.0.0.1:<port>

  // Replies to the next response requests, in order.
  void enqueue(FakeResponse reply);
  // The reply once the queue is empty (at first: text "Fake reply N." with N counting requests).
  void setDefaultReply(FakeResponse reply);

  void hold();
  void release();

  std::vector<RecordedRequest> requests() const;
  // The parsed bodies of the POST /v1/responses requests received so far.
  std::vector<nlohmann::json> responseBodies() const;
  // "METHOD target" of every other request: refused tunnels and unknown paths.
  std::vector<std::string> strayRequests() const;
  bool waitForResponseRequests(std::size_t count, std::chrono::milliseconds limit);

 private:
  void serve(int fd);
  FakeResponse nextReply(std::size_t number);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FakeResponse> queue_;
  std::optional<FakeResponse> default_;
  bool held_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> stray_;
  std::size_t responseCount_ = 0;
  // Last: its threads serve with the members above.
  FakeHttpListener http_{[this](int fd) { serve(fd); }};
};

}  // namespace corvane::test
