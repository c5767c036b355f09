#pragma once
// Links and junctions made by the Windows build's tests, where the system can make them.
#include <windows.h>

#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace velmorant::testing {

// Whether `p` is a link or junction itself.
inline bool is_reparse_point(const std::filesystem::path& p) {
    const DWORD attributes = GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Makes `p` a junction to the folder `target`; false where the system cannot.
inline bool make_junction(const std::filesystem::path& p, const std::filesystem::path& target) {
    if (!CreateDirectoryW(p.c_str(), nullptr)) return false;
    const HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // The mount point data: the tag, the data's length, then the offsets and lengths of the
    // substitute and the print name, then both names, each ended by a zero.
    const std::wstring sub = L"\\??\\" + target.wstring(), print = target.wstring();
    const WORD names = static_cast<WORD>((sub.size() + print.size() + 2) * sizeof(wchar_t));
    const WORD fields[] = {static_cast<WORD>(4 * sizeof(WORD) + names), 0, 0,
                           static_cast<WORD>(sub.size() * sizeof(wchar_t)),
                           static_cast<WORD>((sub.size() + 1) * sizeof(wchar_t)),
                           static_cast<WORD>(print.size() * sizeof(wchar_t))};
    std::vector<unsigned char> data(sizeof(DWORD) + sizeof fields + names);
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(data.data(), &tag, sizeof tag);
    std::memcpy(data.data() + sizeof tag, fields, sizeof fields);
    std::memcpy(data.data() + sizeof tag + sizeof fields, sub.c_str(), (sub.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.data() + sizeof tag + sizeof fields + (sub.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr,
                                    0, &got, nullptr);
    CloseHandle(h);
    if (!ok) RemoveDirectoryW(p.c_str());
    return ok && is_reparse_point(p);
}

// Makes `p` a symbolic link to `target` (a folder when `folder`); false where the system cannot
// (wine answers success and makes nothing).
inline bool make_symlink(const std::filesystem::path& p, const std::filesystem::path& target, bool folder) {
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    return CreateSymbolicLinkW(p.c_str(), target.c_str(), flags) && is_reparse_point(p);
}

}  // namespace velmorant::testing
