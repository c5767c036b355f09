#pragma once
// UTF-8 and UTF-16 conversions for the Windows implementation files.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmorant::platform::win {

// UTF-8 to UTF-16; nullopt for invalid UTF-8.
inline std::optional<std::wstring> to_wide(std::string_view s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// UTF-16 to UTF-8; nullopt for an unpaired surrogate.
inline std::optional<std::string> to_utf8(std::wstring_view s) {
    if (s.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

}  // namespace velmorant::platform::win
