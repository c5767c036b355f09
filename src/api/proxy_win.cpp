/*
 * Reads the current user's Internet Settings proxy values from the registry for
 * ProxySettings::from.
 */
#include "api/proxy.hpp"

#include "platform/win_text.hpp"

namespace velmorant::api {
namespace {

std::optional<std::string> read_text(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return std::nullopt;
    // The first query gave the size in bytes. One extra wide character guarantees a terminator
    // even when the stored string lacks one, and the resize below cuts at the first NUL.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
        return std::nullopt;
    buf.resize(wcsnlen(buf.c_str(), buf.size()));
    return platform::win::to_utf8(buf);
}

}  // namespace

std::optional<InternetSettings> read_internet_settings() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    InternetSettings s;
    DWORD enable = 0, type = 0, size = sizeof enable;
    // ProxyEnable counts only as a DWORD; a missing or other-typed value leaves enable false.
    if (RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD)
        s.enable = enable != 0;
    // A missing or non-text value reads as empty.
    s.server = read_text(key, L"ProxyServer").value_or("");
    s.bypass = read_text(key, L"ProxyOverride").value_or("");
    RegCloseKey(key);
    return s;
}

}  // namespace velmorant::api
