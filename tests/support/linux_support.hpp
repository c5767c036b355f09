#pragma once
// Linux-only test helpers: a full disk, made with the file-size limit, work done in a process
// of its own, and the memory that work takes at its peak.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace velmorant::testing {

// While it lives, no file of the process can grow beyond `bytes`: writes fail as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of ending the process
        const rlimit limit{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

// Runs `f` in a child process, as a later start of the program would run it: whatever the
// process caches is made afresh there. True when `f` returned true within 30 s (a child that
// takes longer is killed). Call it only while the test runs no other thread.
inline bool in_new_process(const std::function<bool()>& f) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) std::_Exit(f() ? 0 : 1);
    int status = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// The process's resident memory in bytes: now ("VmRSS:") or at its peak ("VmHWM:").
inline std::uint64_t resident_bytes(const std::string& field = "VmRSS:") {
    std::ifstream status("/proc/self/status");
    for (std::string name; status >> name;) {
        std::uint64_t kib = 0;
        if (name == field && status >> kib) return kib << 10;
    }
    return 0;
}

// How far the process's resident memory rose above what it was at the start of `f`, at its peak
// while `f` ran. The peak of the process is set back to the memory resident at the start.
inline std::uint64_t peak_growth(const std::function<void()>& f) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = resident_bytes();
    f();
    const std::uint64_t peak = resident_bytes("VmHWM:");
    return peak > before ? peak - before : 0;
}

}  // namespace velmorant::testing
