// Passing a prompt to Antigravity's local prompt endpoint: one blocking HTTP/1.1 request over
// loopback, judged by its status line alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::uint16_t antigravityPromptPort = 9334;
inline constexpr std::chrono::milliseconds antigravityConnectLimit{600};
inline constexpr std::chrono::milliseconds antigravityReceiveLimit{20000};
// Only the status line matters; a longer answer is not read past this.
inline constexpr std::size_t antigravityAnswerLimit = 65536;

// The session id with everything but hyphens and ASCII letters and digits removed.
std::string cleanSessionId(std::string_view sessionId);

// The whole request for a cleaned session id: request line, headers and the JSON body
// {"prompt","workflow"}.
std::string antigravityPromptRequest(std::string_view cleanedId, std::string_view prompt,
                                     bool workflow, std::uint16_t port = antigravityPromptPort);

// 200 or 409 when the answer starts with that status in HTTP/1.1 or HTTP/1.0, else 503. An
// answer that is not valid UTF-8 counts as empty. `cut` says the answer was cut at the read
// limit, so an incomplete character at its end is not held against it.
int antigravityAnswerStatus(std::string_view answer, bool cut = false);

// Sends the prompt to the endpoint and returns 200 or 409 as it answered, 400 when the id is
// empty after cleaning (nothing is sent), and 503 for every other outcome. Blocks up to 600 ms
// for the connection and up to 20 s for each wait on the answer.
int deliverAntigravityPrompt(const std::string& sessionId, const std::string& prompt, bool workflow,
                             std::uint16_t port = antigravityPromptPort);

}  // namespace corvane
