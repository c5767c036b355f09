/*
 * Runs the shell without a window: the thread in run takes tasks in order from a mutex-guarded
 * queue. post may be called from any thread and wakes that loop. invoke queues a command call and
 * posts its answer back through the same queue, so answers are handed over on the run thread.
 */
#include "shell/headless.hpp"

namespace velmorant::shell {

void HeadlessShell::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

tl::expected<std::filesystem::path, std::string> HeadlessShell::resource_dir() const {
    if (resource_dir_) return *resource_dir_;
    return tl::unexpected(std::string("no resource folder"));
}

// The loop ends only when exit was asked for and the queue is empty, so tasks posted before exit
// still run. Each task runs outside the lock, so it may post more.
void HeadlessShell::run(Handlers handlers) {
    handlers_ = std::move(handlers);
    if (handlers_.setup) handlers_.setup(*this);
    if (handlers_.on_event) handlers_.on_event(*this, RunEvent::Ready);
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return !queue_.empty() || exit_requested_; });
            if (queue_.empty()) break;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next();
    }
    if (handlers_.on_event) {
        handlers_.on_event(*this, RunEvent::ExitRequested);
        handlers_.on_event(*this, RunEvent::Exit);
    }
}

void HeadlessShell::invoke(std::string cmd, json args, std::function<void(Answer)> on_answer) {
    post([this, cmd = std::move(cmd), args = std::move(args), on_answer = std::move(on_answer)]() mutable {
        // Answers of tasks arrive on worker threads; the page only ever sees them on the main thread.
        Reply reply([this, on_answer](Answer a) {
            post([on_answer, a = std::move(a)]() mutable { on_answer(std::move(a)); });
        });
        // Arguments that are not an object are replaced by an empty object.
        if (!args.is_object()) args = json::object();
        Invocation inv{cmd, std::move(args), reply, *this};
        if (!handlers_.invoke || !handlers_.invoke(inv)) reply(tl::unexpected(command_not_found(cmd)));
    });
}

void HeadlessShell::exit() {
    {
        std::lock_guard lock(m_);
        exit_requested_ = true;
    }
    cv_.notify_one();
}

}  // namespace velmorant::shell
