#pragma once
// A shell without a window: the same main thread, registry, runtime and command delivery as the
// window shell, driven by whoever holds it (the program's stand-in front end and the tests).

#include <deque>
#include <optional>

#include "shell/app.hpp"

namespace velmorant::shell {

struct Handlers {
    SetupHook setup;
    InvokeHandler invoke;
    RunEventHandler on_event;
};

class HeadlessShell final : public App {
public:
    explicit HeadlessShell(std::optional<std::filesystem::path> resource_dir = std::nullopt)
        : resource_dir_(std::move(resource_dir)) {}

    runtime::Runtime& runtime() override { return runtime_; }
    void post(std::function<void()> fn) override;
    tl::expected<std::filesystem::path, std::string> resource_dir() const override;

    // Runs the event loop on the calling thread, which becomes the main thread: the setup hook
    // once, then the ready event, then posted work and commands until exit() has been asked for;
    // then the exit event, and the loop returns.
    void run(Handlers handlers);

    // Delivers a command from any thread. `on_answer` is called once, on the main thread.
    void invoke(std::string cmd, json args, std::function<void(Answer)> on_answer);

    // Asks the loop to end after the work already posted.
    void exit();

private:
    runtime::Runtime runtime_;
    std::optional<std::filesystem::path> resource_dir_;
    Handlers handlers_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool exit_requested_ = false;
};

}  // namespace velmorant::shell
