#pragma once
// Shared test fixtures: a clock the test drives, a recording link opener, a temporary folder
// and a headless shell running on a main thread of its own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/app_state.hpp"
#include "shell/headless.hpp"

namespace velmorant::testing {

namespace fs = std::filesystem;

// Waits in real time, checking every 10 ms, until `pred` holds; false when it still does not
// after `limit` (generous by default, for loaded machines).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        if (pred()) return true;
    return pred();
}

// The whole content of a file; empty when it cannot be read. A read that fails part way (a /proc
// file of a process that has just ended, a folder) gives what came before instead of throwing.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The names of the entries of the folder `dir`, sorted.
inline std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Time stands still until the test advances it; sleepers wake when their time has come.
class FakeClock final : public runtime::Clock {
public:
    time_point now() const override {
        std::lock_guard lock(m_);
        return now_;
    }
    bool sleep_for(duration d, std::stop_token stop) const override {
        std::unique_lock lock(m_);
        const time_point until = now_ + d;
        ++sleepers_;
        cv_.notify_all();
        const bool woke = cv_.wait(lock, stop, [&] { return now_ >= until || released_; }) && !released_;
        --sleepers_;
        return woke;
    }
    // From now on every sleep ends at once as if stopped, so that no task is left asleep when a
    // test ends early.
    void release_sleepers() {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
    }
    void advance(duration d) {
        {
            std::lock_guard lock(m_);
            now_ += d;
        }
        cv_.notify_all();
    }
    // Waits (at most 30 s of real time) until `n` tasks are asleep on this clock.
    bool wait_for_sleepers(int n) const {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sleepers_ >= n; });
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable_any cv_;
    mutable int sleepers_ = 0;
    bool released_ = false;
    time_point now_{std::chrono::hours(1000)};
};

// Records every link handed to the system's opener.
class RecordingOpener {
public:
    bool open(const std::string& link) {
        std::lock_guard lock(m_);
        links_.push_back(link);
        return true;
    }
    std::vector<std::string> links() const {
        std::lock_guard lock(m_);
        return links_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> links_;
};

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("velmorant-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A headless shell whose main thread runs in the background while the test calls commands.
class ShellRunner {
public:
    explicit ShellRunner(shell::Handlers handlers) {
        main_ = std::thread([this, h = std::move(handlers)]() mutable {
            main_id_ = std::this_thread::get_id();
            shell_.run(std::move(h));
        });
        // Posted work runs after the setup hook: once this returns, setup is done.
        barrier();
    }

    // Waits until the main thread has done everything posted so far.
    void barrier() {
        std::promise<void> done;
        shell_.post([&] { done.set_value(); });
        done.get_future().wait();
    }

    // Waits until every command delivered so far has been dispatched and every task has ended,
    // so that all their answers are posted.
    void settle() {
        barrier();
        shell_.runtime().wait_idle();
    }
    ~ShellRunner() { stop(); }

    // Calls a command and waits for its answer.
    shell::Answer call(const std::string& cmd, shell::json args = shell::json::object()) {
        std::promise<shell::Answer> p;
        auto f = p.get_future();
        shell_.invoke(cmd, std::move(args), [&p](shell::Answer a) { p.set_value(std::move(a)); });
        return f.get();
    }

    // Lets every call end, then ends the loop (delivering the exit event) and waits for it.
    void stop() {
        if (!main_.joinable()) return;
        settle();
        shell_.exit();
        main_.join();
        shell_.runtime().wait_idle();
    }

    shell::HeadlessShell& shell() { return shell_; }
    std::thread::id main_thread() const { return main_id_; }

private:
    shell::HeadlessShell shell_;
    std::atomic<std::thread::id> main_id_;
    std::thread main_;
};

}  // namespace velmorant::testing
