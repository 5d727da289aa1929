// Alternate signal stacks, so that a crash handler can run after a thread has
// overflowed its own stack.
#pragma once

#include <cstddef>

namespace kp {

// Large enough for the crash handler (its buffers and the backtrace) and for
// a handler of the web engine's that runs before it and passes the signal on.
inline constexpr std::size_t kAlternateSignalStackSize = 256 * 1024;

// Gives the calling thread an alternate signal stack of its own for the rest
// of its life, released when the thread ends. A thread that already has one
// at least this large keeps it. Every thread the program starts calls this
// first thing. Any thread; idempotent.
void UseAlternateSignalStack();

}  // namespace kp
