/*
 * Starts `body` on a detached std::thread, turning the std::system_error thrown by a failed start
 * into false.
 */
#include <system_error>
#include <thread>

#include "runtime/detached_thread.hpp"

namespace velmorant::runtime::detail {

bool start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace velmorant::runtime::detail
