// The threads that accept and serve connections. Each one waits in accept, looks at what the
// connection sends within a moment and, when that is the whole request head, serves the connection
// on itself and goes back to accept, so a connection costs no thread start and no hand-over from
// one thread to another. A connection whose head has not arrived whole goes to the head loop,
// which holds it on one thread for all of them until its head is complete: clients that trickle
// their heads or send nothing cost no serving thread and no slot. The acceptors take turns: one
// thread at a time is inside accept, the others wait for their turn in the process, so they do
// not contend for the listener in the kernel. Whenever the last waiting thread takes a connection,
// another is started, so the next one is accepted while this one is looked at and served; a thread
// that has waited a few seconds for its turn ends when enough others are waiting too, so threads
// are started again only after a quiet spell, not for every wave of connections. A thread that
// has served a connection serves the completed heads waiting for a thread before going back.
//
// Admission goes through the connection slots: at most their capacity of connections are
// served at once, and acceptors number at most that plus one. When the last waiting thread takes
// a connection and no thread can be started (a thread or memory limit), the longest-waiting
// reader of a body is shut, so that its thread comes back to accept, and the connection is
// served; when no reader has waited long enough, the connection is closed unanswered and the
// thread goes on accepting. When accepting fails (no descriptors left), the connection that has
// waited longest for its head is closed once it has waited as long as a reader may.
#pragma once

#include <functional>
#include <string_view>

#include "http/connection_slots.h"
#include "platform/platform.h"

namespace corvane {

// Serves one connection: the socket, the bytes received from it already (the whole head and
// perhaps more), and a call to make once its request has been read (before the socket is closed
// or handed on). The slot is released after it returns.
using ServeConnection = std::function<void(platform::Socket, std::string_view received,
                                           const std::function<void()>& read)>;

// Runs on the calling thread and on the threads it starts, for the life of the process; `slots`
// and `listener` must outlive it.
[[noreturn]] void acceptForever(platform::Socket& listener, ConnectionSlots& slots,
                                ServeConnection serve);

}  // namespace corvane
