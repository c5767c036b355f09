#include "platform/win_text.hpp"

#include <shellapi.h>

#include <memory>

#include "platform/platform.hpp"
#include "platform/security_win.hpp"
#include "updater/system.hpp"
#include "util/command_line.hpp"

namespace velmorant::updater {
namespace {

std::string last_error_text(DWORD err) { return platform::os_error_text(err); }

}  // namespace

tl::expected<fs::path, std::string> System::make_private_dir() {
    // Only the elevated side may change the folder and what is made inside it.
    auto security = platform::win::AdminWriteSecurity::make();
    if (!security) return tl::unexpected("could not create a temporary folder: " + last_error_text(security.error()));
    DWORD err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char r[8];
        if (!platform::random_bytes(r, sizeof r)) break;
        std::wstring name = L"velmorant-update-";
        static constexpr wchar_t HEX[] = L"0123456789abcdef";
        for (const unsigned char b : r) {
            name += HEX[b >> 4];
            name += HEX[b & 0xF];
        }
        const fs::path dir = platform::temp_dir() / name;
        if (CreateDirectoryW(dir.c_str(), security->attributes())) return dir;
        err = GetLastError();
        if (err != ERROR_ALREADY_EXISTS) break;
    }
    return tl::unexpected("could not create a temporary folder: " + last_error_text(err));
}

tl::expected<void, std::string> System::write_file(const fs::path& path, std::string_view bytes) {
    // CREATE_NEW: a file that is already there is never written through.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return tl::unexpected("could not write " + utf8_path(path) + ": " + last_error_text(GetLastError()));
    CloseHandle(h);
    if (!platform::write_private_file(path, bytes))
        return tl::unexpected("could not write " + utf8_path(path) + ": " + last_error_text(GetLastError()));
    return {};
}

tl::expected<void, std::string> System::start_installer(const InstallerCommand& cmd) {
    const auto file = platform::win::to_wide(cmd.file);
    const auto params = platform::win::to_wide(util::windows_command_line(cmd.args));
    if (!file || !params) return tl::unexpected(last_error_text(ERROR_NO_UNICODE_TRANSLATION));
    const auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file->c_str(), params->c_str(), nullptr, SW_SHOW));
    if (r > 32) return {};
    return tl::unexpected(last_error_text(GetLastError()));
}

std::optional<std::string> System::system_root() {
    const DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring buf(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"SYSTEMROOT", buf.data(), n);
    if (got == 0 || got >= n) return std::nullopt;
    buf.resize(got);
    return platform::win::to_utf8(buf);
}

void System::exit_process(int code) { ExitProcess(static_cast<UINT>(code)); }

std::shared_ptr<System> os_system() { return std::make_shared<System>(); }

std::string utf8_path(const fs::path& p) { return platform::win::to_utf8(p.wstring()).value_or(""); }

}  // namespace velmorant::updater
