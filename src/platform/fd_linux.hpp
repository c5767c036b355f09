#pragma once
// Pieces of the Linux stand-ins that the platform layer and the tunnel layer share.
#include <sys/types.h>
#include <unistd.h>

#include <utility>

namespace velmorant::platform {

// An open file descriptor, closed when dropped.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes it now; false when closing reports an error (after writing, a lost write).
    bool close() { return ::close(std::exchange(fd, -1)) == 0; }
};

// Marks every descriptor above the standard three close-on-exec, so that the program that the
// caller execs next gets those three alone. close_range does it in one call; where that fails (a
// kernel before 5.11, a seccomp filter) each descriptor that /proc/self/fd lists is marked. False
// when they cannot be listed or marked. Only system calls, no allocation: it runs in the child of
// a threaded program between fork and exec.
bool keep_only_stdio_across_exec();

// Gives every signal its default handling and unblocks them all, so that the program that the
// caller execs next starts with none ignored or blocked. Only system calls, for the child of a
// threaded program between fork and exec.
void default_signals();

// The listing half of keep_only_stdio_across_exec: marks every descriptor numbered `first` or
// above that /proc/self/fd lists. Open to tests, whose kernel has close_range.
bool mark_listed_descriptors_cloexec(int first);

// Waits for the child `pid` on a thread of its own, so that a child let go before it has ended
// does not stay behind as a zombie.
void reap_in_background(pid_t pid);

}  // namespace velmorant::platform
