#pragma once
// The time limits of one exchange as libcurl takes them: milliseconds in a C long, which has
// 32 bits on Windows. A count too wide for it is clamped, never cut to its low bits.

#include <algorithm>
#include <chrono>
#include <limits>

namespace velmorant::api {

inline long clamp_to_long(long long v) {
    return static_cast<long>(
        std::clamp<long long>(v, std::numeric_limits<long>::min(), std::numeric_limits<long>::max()));
}

// CURLOPT_TIMEOUT_MS for an exchange that must end by `deadline`: 0 (no limit) for
// time_point::max(), else the milliseconds left, at least 1.
inline long curl_timeout_ms(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return clamp_to_long(std::max<long long>(1, left));
}

// CURLOPT_CONNECTTIMEOUT_MS: the connect limit, no longer than the whole exchange may still take.
// libcurl reads 0 as a limit of its own (300 s), so a connect without limit gets the largest long.
inline long curl_connect_timeout_ms(std::chrono::milliseconds connect, std::chrono::steady_clock::time_point deadline,
                                    std::chrono::steady_clock::time_point now) {
    const long whole = curl_timeout_ms(deadline, now);
    const long limit = clamp_to_long(std::max<long long>(1, connect.count()));
    return whole == 0 ? limit : std::min(limit, whole);
}

}  // namespace velmorant::api
