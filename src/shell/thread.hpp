#pragma once
#include <cstddef>
#include <functional>

namespace velmorant::shell {

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits until it has ended.
// False when the thread cannot be started (then `fn` has not run).
bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn);

}  // namespace velmorant::shell
