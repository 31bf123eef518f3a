/*
 * Turns the exception that std::thread throws when no thread can be started into a plain false.
 */
#include "util/threads.h"

#include <system_error>
#include <thread>

namespace corvane {

bool startDetachedThread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace corvane
