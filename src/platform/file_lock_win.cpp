#include "platform/file_lock.hpp"

#include <windows.h>

#include "platform/handle_win.hpp"

namespace velmorant::platform {

struct FileLock::Impl {
    win::Handle h;
};
FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

tl::expected<FileLock, LockFailure> lock_file(const std::filesystem::path& path) {
    // Shared with nobody: while this handle is open every other open of the file fails. Not
    // inheritable, and a link at the name is opened as itself.
    win::Handle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.ok()) {
        const DWORD e = GetLastError();
        return tl::unexpected(LockFailure{e == ERROR_SHARING_VIOLATION, static_cast<std::uint32_t>(e)});
    }
    auto impl = std::make_unique<FileLock::Impl>();
    impl->h = std::move(h);
    return FileLock(std::move(impl));
}

}  // namespace velmorant::platform
