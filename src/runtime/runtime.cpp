/*
 * Provides the steady clock and the thread launch behind Runtime: launch counts each task in the
 * shared LiveCount until its body returns, and wait_idle waits for that count to reach zero.
 */
#include "runtime/runtime.hpp"

#include <exception>
#include <string>

#include "runtime/detached_thread.hpp"
#include "util/fatal.hpp"

namespace velmorant::runtime {
namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    bool sleep_for(duration d, std::stop_token stop) const override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is always false, so the wait gives false on both timeout and stop; only
        // the stop token tells them apart.
        return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    }
};

}  // namespace

const Clock& Clock::steady() {
    static const SteadyClock clock;
    return clock;
}

namespace detail {

void launch(std::shared_ptr<LiveCount> live, std::function<void()> body) {
    {
        // Counted before the thread exists, so a concurrent wait_idle cannot see zero while this
        // task is still to run.
        std::lock_guard lock(live->m);
        ++live->n;
    }
    const bool started = start_detached_thread([live, body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            // Failures are values everywhere; an exception here is a broken invariant.
            util::fatal(std::string("task failed: ") + e.what());
        }
        std::lock_guard lock(live->m);
        if (--live->n == 0) live->cv.notify_all();
    });
    if (!started) util::fatal("unable to start a task");
}

}  // namespace detail

void Runtime::wait_idle() const {
    std::unique_lock lock(live_->m);
    live_->cv.wait(lock, [&] { return live_->n == 0; });
}

}  // namespace velmorant::runtime
