// The few socket calls that differ between the systems, beneath the Socket code that both share
// (socket.cpp). Each platform file defines them; nothing outside the platform layer uses them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::platform::socket_calls {

void close(std::intptr_t handle);
// The receive or the send timeout; a zero duration removes the limit.
bool setTimeout(std::intptr_t handle, bool receive, std::chrono::milliseconds limit);
// One receive or send call: the byte count, or -1 on an error.
std::ptrdiff_t receive(std::intptr_t handle, std::span<char> buffer);
std::ptrdiff_t send(std::intptr_t handle, std::span<const char> data);
// Whether the call that failed last on this thread was interrupted by a signal.
bool interrupted();
// Whether the socket is readable (bytes, its end or an error) within `limit`.
bool readable(std::intptr_t handle, std::chrono::milliseconds limit);

}  // namespace corvane::platform::socket_calls
