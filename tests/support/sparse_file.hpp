#pragma once
// Files far longer than the disk holds: their length is set, and what lies past their content
// takes no room.

#ifdef _WIN32
#include <windows.h>

#include <winioctl.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>

namespace velmorant::testing {

// Makes the file `p` `size` bytes long, zeros past what it holds; false when the system cannot.
inline bool make_sparse(const std::filesystem::path& p, std::uint64_t size) {
#ifdef _WIN32
    const HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD unused = 0;
    // Without it NTFS would set aside the room (wine's files are sparse anyway).
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    const bool ok = SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    return ok;
#else
    return ::truncate(p.c_str(), static_cast<off_t>(size)) == 0;
#endif
}

}  // namespace velmorant::testing
