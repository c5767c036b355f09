#pragma once
// The asynchronous runtime: tasks on worker threads that can be aborted through a stop token,
// a separate pool for blocking work, and the clock whose sleeps honour the same stop token.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmorant::runtime {

// Monotonic time and cancellable sleeps. Tasks take time only from a Clock, so tests can drive it.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Waits for `d`; returns false when `stop` is requested first.
    virtual bool sleep_for(duration d, std::stop_token stop) const = 0;

    // The system's monotonic clock.
    static const Clock& steady();
};

namespace detail {

template <class R>
struct TaskState {
    std::stop_source stop;
    std::mutex m;
    std::condition_variable_any done_cv;
    std::optional<R> value;
    bool done = false;
};

// Counts live tasks so that a runtime can be waited idle.
struct LiveCount {
    std::mutex m;
    std::condition_variable cv;
    std::size_t n = 0;
};

// Starts `body` on a thread of its own; keeps `live` raised while it runs.
void launch(std::shared_ptr<LiveCount> live, std::function<void()> body);

template <class F>
using TaskResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F, std::stop_token>>, std::monostate,
                                      std::invoke_result_t<F, std::stop_token>>;

}  // namespace detail

// Handle of a running task. Dropping the handle leaves the task running; abort() asks it to stop
// at its next suspension point.
template <class R>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<R>> s) : s_(std::move(s)) {}

    void abort() const {
        if (s_) s_->stop.request_stop();
    }

    // Waits for the task's result. If `caller` is stopped first, the task is aborted as well and
    // the wait ends with nullopt.
    std::optional<R> join(std::stop_token caller = {}) const { return wait(caller, false); }
    // As join, but moves the result out of the task instead of copying it, for the one caller
    // that reads it; a later join or take gives nullopt.
    std::optional<R> take(std::stop_token caller = {}) const { return wait(caller, true); }

    bool finished() const {
        std::lock_guard lock(s_->m);
        return s_->done;
    }

private:
    std::optional<R> wait(std::stop_token caller, bool take) const {
        std::unique_lock lock(s_->m);
        if (!s_->done_cv.wait(lock, caller, [&] { return s_->done; })) {
            s_->stop.request_stop();
            return std::nullopt;
        }
        if (take) return std::exchange(s_->value, std::nullopt);
        return s_->value;
    }

    std::shared_ptr<detail::TaskState<R>> s_;
};

// Every task runs on a thread of its own, so no task ever waits for a free worker behind
// another that sleeps or waits for the network.
class Runtime {
public:
    Runtime() : live_(std::make_shared<detail::LiveCount>()) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts `f(stop_token)` as a task on a worker thread.
    template <class F>
    Task<detail::TaskResult<F>> spawn(F f) {
        return start(std::move(f));
    }

    // Starts `f(stop_token)` on the pool for blocking work (the tunnel bring-up).
    template <class F>
    Task<detail::TaskResult<F>> spawn_blocking(F f) {
        return start(std::move(f));
    }

    // Waits until every task started so far, and every task they started, has ended.
    void wait_idle() const;

private:
    template <class F>
    Task<detail::TaskResult<F>> start(F f) {
        using R = detail::TaskResult<F>;
        auto s = std::make_shared<detail::TaskState<R>>();
        detail::launch(live_, [s, f = std::move(f)]() mutable {
            std::optional<R> v;
            if constexpr (std::is_void_v<std::invoke_result_t<F, std::stop_token>>) {
                f(s->stop.get_token());
                v.emplace();
            } else {
                v.emplace(f(s->stop.get_token()));
            }
            {
                std::lock_guard lock(s->m);
                s->value = std::move(v);
                s->done = true;
            }
            s->done_cv.notify_all();
        });
        return Task<R>(std::move(s));
    }

    std::shared_ptr<detail::LiveCount> live_;
};

}  // namespace velmorant::runtime
