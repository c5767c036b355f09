#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/fd_linux.hpp"

namespace velmorant::platform {

struct FileLock::Impl {
    Fd fd;
};
FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

namespace {

// Whether something that is not a regular file stands at `path` (a link is not followed).
bool no_plain_file_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

tl::expected<FileLock, LockFailure> lock_file(const std::filesystem::path& path) {
    for (bool first = true;; first = false) {
        // Close-on-exec, so that no child holds the lock on after this process has ended.
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat st {};
        if (fd.fd >= 0 && ::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (::flock(fd.fd, LOCK_EX | LOCK_NB) == 0)
                return FileLock(std::unique_ptr<FileLock::Impl>(new FileLock::Impl{std::move(fd)}));
            const int e = errno;
            return tl::unexpected(LockFailure{e == EWOULDBLOCK, static_cast<std::uint32_t>(e)});
        }
        const int e = fd.fd < 0 ? errno : EINVAL;
        // A regular file is never removed here: another copy may hold its lock.
        std::error_code ec;
        if (!first || !no_plain_file_at(path) || !std::filesystem::remove(path, ec))
            return tl::unexpected(LockFailure{false, static_cast<std::uint32_t>(e)});
    }
}

}  // namespace velmorant::platform
