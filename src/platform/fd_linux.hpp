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

// Waits for the child `pid` on a thread of its own, so that a child let go before it has ended
// does not stay behind as a zombie.
void reap_in_background(pid_t pid);

}  // namespace velmorant::platform
