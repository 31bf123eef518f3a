// How the programs start threads. A thread that nobody joins is started with
// startDetachedThread, so that a refusal of the system is an ordinary failure; one whose owner
// joins it is a std::thread member of that owner.
#pragma once

#include <functional>

namespace corvane {

// Runs `work` on a new thread that nobody joins; false when the system refuses a thread (a
// thread or memory limit), and `work` has then not run.
bool startDetachedThread(std::function<void()> work);

}  // namespace corvane
