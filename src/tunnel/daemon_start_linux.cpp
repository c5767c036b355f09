// The tunnel daemon's start on Linux: forked from one lasting thread, with the parent-death
// signal, in the foreground, with its three standard descriptors and nothing else of the program.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/fd_linux.hpp"
#include "tunnel/daemon_start.hpp"
#include "tunnel/os_linux.hpp"

namespace velmorant::tunnel::os {

using platform::Fd;

struct Process::Impl {
    pid_t pid = -1;
    bool reaped = false;
    std::uint32_t code = 0;
    ~Impl() {
        if (pid > 0 && !reaped) platform::reap_in_background(pid);
    }
};
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

ProcessState Process::poll(std::uint32_t* exit_code) {
    if (!impl_->reaped) {
        int status = 0;
        const pid_t r = ::waitpid(impl_->pid, &status, WNOHANG);
        if (r == 0) return ProcessState::Running;
        if (r < 0) return ProcessState::Unknown;
        impl_->reaped = true;
        impl_->code = code_of(status);
    }
    if (exit_code) *exit_code = impl_->code;
    return ProcessState::Ended;
}

void Process::terminate(std::uint32_t) {
    // SIGKILL cannot carry an exit code; like TerminateProcess it cannot be caught.
    if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

bool Process::wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto step = std::chrono::microseconds(200);
    for (;;) {
        const ProcessState s = poll();
        if (s == ProcessState::Ended) return true;
        if (s == ProcessState::Unknown || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::microseconds(20000));
    }
}

namespace {

// Runs work on one thread that lasts as long as the process. The kernel sends a child the
// parent-death signal when the thread that forked it ends, not the process, and the threads of
// the bring-up end with it: so daemons are forked here.
class LastingThread {
public:
    static LastingThread& get() {
        // Never destroyed: its thread waits on it until the process ends.
        static LastingThread* const lasting = new LastingThread;
        return *lasting;
    }

    // Runs `f` on the lasting thread and returns its result.
    template <class F>
    std::invoke_result_t<F&> run(F f) {
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F&>()>>(std::move(f));
        auto result = task->get_future();
        {
            std::lock_guard lock(m_);
            jobs_.emplace_back([task] { (*task)(); });
        }
        cv_.notify_one();
        return result.get();
    }

private:
    LastingThread() {
        std::thread([this] {
            // Signals are for the program's other threads; a child forked here starts with all
            // of them blocked, so no handler of the program runs in it before it resets them.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(m_);
                    cv_.wait(lock, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

// What a forked daemon does before it runs the program: only async-signal-safe calls, as the
// fork copied a process with other threads.
struct DaemonChild {
    const ExecArgs* exec;
    pid_t parent;
    int in, out, err;  // all above 2, so that no dup2 below overwrites another
    int net;           // a network namespace to enter first, or -1
    int report;        // the failing call's errno goes here; closed by a successful exec

    [[noreturn]] void fail() const {
        const int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    }

    [[noreturn]] void run() const {
        // SIGKILL, like the job that ends a daemon on Windows. If the program ended before this
        // call, no signal comes: then the parent is no longer the program, and the daemon ends here.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
        if (::getppid() != parent) ::_exit(1);
        if (net >= 0 && ::setns(net, CLONE_NEWNET) != 0) fail();
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail();
        // Nothing else of the program goes along: a descriptor of it without close-on-exec (a
        // library's socket, say, a service connection) would stay open in the daemon for the
        // tunnel's life.
        if (!platform::keep_only_stdio_across_exec()) fail();
        platform::default_signals();
        ::execve(exec->prog.c_str(), exec->argv.data(), exec->envp.data());
        fail();
    }
};

// A copy of `fd` numbered 3 or above, closed on exec.
Fd above_stdio(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

tl::expected<pid_t, OsError> fork_daemon(const fs::path& program, const std::string& arg, int out, int err) {
    // The daemon's own switch keeps it in the foreground: started without it, a daemon of the
    // wireguard-go family forks itself into the background and its first process ends at once,
    // which would read as the tunnel's end and leave the real daemon outside the parent-death
    // signal.
    const ExecArgs exec(program, {arg}, {"LOG_LEVEL=verbose", "WG_PROCESS_FOREGROUND=1"});
    const Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.fd < 0) return tl::unexpected(last_error());
    const Fd in = above_stdio(null.fd), o = above_stdio(out), e = above_stdio(err);
    if (in.fd < 0 || o.fd < 0 || e.fd < 0) return tl::unexpected(last_error());
    // A thread may work in a network namespace of its own (the tests' do); the daemon starts in
    // the caller's, as it would if the caller forked it.
    const Fd caller_net(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const pid_t parent = ::getpid();
    return LastingThread::get().run([&]() -> tl::expected<pid_t, OsError> {
        const Fd own_net(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        const int net = caller_net.fd >= 0 && own_net.fd >= 0 && !same_file(caller_net.fd, own_net.fd) ? caller_net.fd : -1;
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return tl::unexpected(last_error());
        Fd report_r(report[0]), report_w(report[1]);
        const DaemonChild child{&exec, parent, in.fd, o.fd, e.fd, net, report_w.fd};
        const pid_t pid = ::fork();
        if (pid == 0) child.run();
        if (pid < 0) return tl::unexpected(last_error());
        report_w = Fd();
        int code = 0;
        ssize_t n;
        while ((n = ::read(report_r.fd, &code, sizeof code)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return pid;  // the exec went through
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        return tl::unexpected(error_of(code));
    });
}

}  // namespace

tl::expected<Process, OsError> start_daemon(const fs::path& program, const std::string& arg, File& out, File& err) {
    auto pid = fork_daemon(program, arg, out.impl().fd.fd, err.impl().fd.fd);
    if (!pid) return tl::unexpected(pid.error());
    auto impl = std::make_unique<Process::Impl>();
    impl->pid = *pid;
    return Process(std::move(impl));
}

}  // namespace velmorant::tunnel::os
