// The time limits as libcurl gets them, where a C long may have 32 bits (the Windows build).
#include <gtest/gtest.h>

#include <limits>

#include "api/curl_times.hpp"

namespace velmorant::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr long LONGEST = std::numeric_limits<long>::max();

TEST(CurlTimes, LimitsNeverWrapAround) {
    const auto now = Clock::now();
    const auto never = Clock::time_point::max();
    // Just past 2^32 ms: cut to 32 bits it would read as about 1 s.
    const auto wraps = std::chrono::milliseconds((1LL << 32) + 1000);
    const long beyond_32_bits = sizeof(long) >= 8 ? static_cast<long>(wraps.count()) : LONGEST;
    struct Case {
        std::chrono::milliseconds connect;
        Clock::time_point deadline;
        long timeout, connect_timeout;
    };
    const Case cases[] = {
        {10s, now + 25s, 25000, 10000},
        {10s, now + 3s, 3000, 3000},           // the connect limit no longer than what is left
        {10s, now - 5s, 1, 1},                 // a deadline already passed still gives a limit
        {10s, never, 0, 10000},                // no deadline: no limit at all
        {std::chrono::milliseconds::max(), never, 0, LONGEST},  // the updater's: nothing ever cut short
        {wraps, never, 0, beyond_32_bits},
        {std::chrono::milliseconds::max(), now + wraps, beyond_32_bits, beyond_32_bits},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(curl_timeout_ms(c.deadline, now), c.timeout) << c.timeout;
        EXPECT_EQ(curl_connect_timeout_ms(c.connect, c.deadline, now), c.connect_timeout) << c.connect_timeout;
    }
}

}  // namespace
}  // namespace velmorant::api
