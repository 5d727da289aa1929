// Alternate signal stacks, one per thread.
#include "SignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace kp {

namespace {

// One thread's stack, with an inaccessible page below it so that a handler
// that still overflows faults instead of writing over other memory.
class ThreadSignalStack {
 public:
  ThreadSignalStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAlternateSignalStackSize)
      return;  // one of the runtime's own (a sanitizer's) serves
    const std::size_t guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, guard + kAlternateSignalStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    mprotect(mapping, guard, PROT_NONE);
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = static_cast<char*>(mapping) + guard;
    ss.ss_size = kAlternateSignalStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(mapping, guard + kAlternateSignalStackSize);
      return;
    }
    mapping_ = mapping;
    length_ = guard + kAlternateSignalStackSize;
    stack_ = ss.ss_sp;
  }

  ~ThreadSignalStack() {
    if (!mapping_) return;
    // Only while it is still the thread's: nothing may run on freed memory.
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != stack_) return;
    stack_t off;
    std::memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) == 0) munmap(mapping_, length_);
  }

  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* mapping_ = nullptr;  // guard page and stack
  std::size_t length_ = 0;
  void* stack_ = nullptr;  // where the stack itself begins
};

}  // namespace

void UseAlternateSignalStack() {
  thread_local ThreadSignalStack stack;
  (void)stack;
}

}  // namespace kp
