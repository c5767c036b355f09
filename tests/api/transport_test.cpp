// The platform transport's own thread, the reaper of idle connections.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/client_options.hpp"

namespace velmorant::api {
namespace {

// Transports made and dropped one after another, as clients are: each drop stops the reaper,
// whether it has just started, is going to sleep or is asleep, and waits for it to end.
TEST(Transport, EachDropEndsTheReaper) {
    for (int i = 0; i < 600; ++i) {
        auto t = make_platform_transport(ClientOptions{});
        ASSERT_TRUE(t) << t.error();
        if (i % 3 == 1) std::this_thread::yield();
        if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace
}  // namespace velmorant::api
