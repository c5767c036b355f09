/*
 * Starts a POSIX thread with the requested stack size and joins it, so the caller blocks until
 * `fn` has run; a size the attributes reject means no thread is made and false is returned.
 */
#include <pthread.h>

#include "shell/thread.hpp"

namespace velmorant::shell {

bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    const bool sized = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
    pthread_t t;
    // The thread gets the address of the parameter `fn`, which the join below keeps alive until
    // the thread is done with it.
    const bool started = sized && pthread_create(
                                      &t, &attr,
                                      [](void* p) -> void* {
                                          (*static_cast<std::function<void()>*>(p))();
                                          return nullptr;
                                      },
                                      &fn) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return false;
    pthread_join(t, nullptr);
    return true;
}

}  // namespace velmorant::shell
