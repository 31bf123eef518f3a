/*
 * Delivers a prompt to a local HTTP endpoint and reduces the outcome to a status number.
 * deliverAntigravityPrompt cleans the session id, builds the request around it, sends it through
 * exchangeOverLoopback and has antigravityAnswerStatus judge the bytes that came back. An id with
 * nothing left after cleaning ends the call before a connection is made.
 */
#include "launchers/antigravity_prompt.h"

#include "http/loopback_client.h"
#include "util/json.h"
#include "util/text.h"

namespace corvane {

namespace {

bool isIdCharacter(char c) {
  return c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The text without a trailing, incomplete UTF-8 sequence.
std::string_view withoutCutCharacter(std::string_view text) {
  // Looks back for the lead byte of the last character and compares its length with the bytes
  // present. For a text ending in E2 82, the second step finds E2, which announces 3 bytes where
  // only 2 are there, so both are dropped.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    return length > back ? text.substr(0, text.size() - back) : text;
  }
  return text;
}

}  // namespace

// The id becomes part of the request path, so slashes, spaces and line breaks must not survive:
// "a/b 1" becomes "ab1".
std::string cleanSessionId(std::string_view sessionId) {
  std::string cleaned;
  for (char c : sessionId) {
    if (isIdCharacter(c)) cleaned += c;
  }
  return cleaned;
}

std::string antigravityPromptRequest(std::string_view cleanedId, std::string_view prompt,
                                     bool workflow, std::uint16_t port) {
  // Keys in ascending order are "prompt" then "workflow", the order the endpoint expects.
  std::string body = dumpJson(Json{{"prompt", std::string(prompt)}, {"workflow", workflow}});
  std::string request = "POST /session/";
  request += cleanedId;
  request += "/prompt HTTP/1.1\r\nHost: 127.0.0.1:";
  request += std::to_string(port);
  request += "\r\nContent-Type: application/json\r\nContent-Length: ";
  request += std::to_string(body.size());
  request += "\r\nConnection: close\r\n\r\n";
  request += body;
  return request;
}

int antigravityAnswerStatus(std::string_view answer, bool cut) {
  std::string_view checked = cut ? withoutCutCharacter(answer) : answer;
  if (!isValidUtf8(checked)) return 503;
  for (std::string_view ok : {"HTTP/1.1 200", "HTTP/1.0 200"}) {
    if (answer.starts_with(ok)) return 200;
  }
  for (std::string_view foreign : {"HTTP/1.1 409", "HTTP/1.0 409"}) {
    if (answer.starts_with(foreign)) return 409;
  }
  return 503;
}

int deliverAntigravityPrompt(const std::string& sessionId, const std::string& prompt, bool workflow,
                             std::uint16_t port) {
  std::string cleaned = cleanSessionId(sessionId);
  if (cleaned.empty()) return 400;
  std::string request = antigravityPromptRequest(cleaned, prompt, workflow, port);

  // No deadline is set, so the receive limit bounds each single send or receive, not the exchange
  // as a whole.
  std::optional<LoopbackAnswer> answer = exchangeOverLoopback(
      port, request,
      // An endpoint that never reads must not hold the request thread forever either.
      {.connect = antigravityConnectLimit,
       .wait = antigravityReceiveLimit,
       .answerBytes = antigravityAnswerLimit});
  if (!answer) return 503;
  // An answer broken off by a timeout is judged too: a status line that arrived still counts.
  return antigravityAnswerStatus(answer->bytes, answer->cut);
}

}  // namespace corvane
