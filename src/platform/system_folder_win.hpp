#pragma once
// The folder of the system's own programs, for starting them by their full path.
#include <windows.h>

#include <optional>
#include <string>

namespace velmorant::platform::win {

// The system folder (System32) as the system has it, never from the environment, which the
// user's own settings reach; nullopt, with the error left for GetLastError, when it is unknown.
inline std::optional<std::wstring> system_folder() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return std::wstring(buf, n);
}

}  // namespace velmorant::platform::win
