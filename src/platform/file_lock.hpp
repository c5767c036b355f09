#pragma once
// An exclusive lock held on a file, so that of several copies of the program one at a time goes
// ahead (file_lock_linux.cpp: flock; file_lock_win.cpp: a handle that shares nothing).

#include <cstdint>
#include <filesystem>
#include <memory>

#include <tl/expected.hpp>

namespace velmorant::platform {

// A lock taken by lock_file. Released when dropped, and by the system when the process ends
// however it ends; no child process holds it.
class FileLock {
public:
    struct Impl;
    explicit FileLock(std::unique_ptr<Impl> impl);
    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();

private:
    std::unique_ptr<Impl> impl_;
};

struct LockFailure {
    bool held = false;       // another holder has the lock
    std::uint32_t code = 0;  // otherwise the system's error code
};

// Takes the lock on the file `path` without waiting, creating the file (owner only) when it is
// missing. Linux: a link at `path` is not followed and nothing there is waited on; a link, FIFO,
// socket or empty folder at that name is removed and a file made in its place.
tl::expected<FileLock, LockFailure> lock_file(const std::filesystem::path& path);

}  // namespace velmorant::platform
