#pragma once
#include <functional>

namespace velmorant::runtime::detail {

// Starts `body` on a new thread that nobody joins; false when no thread could be started (then
// `body` has not run). On Windows the thread is the system's own: the POSIX thread layer of the
// MinGW toolchain frees a detached thread's record while that thread's exit is still under way
// when the thread ends before it is detached, and that exit then closes the handles of whichever
// thread took the record next.
bool start_detached_thread(std::function<void()> body);

}  // namespace velmorant::runtime::detail
