#include "platform/win_text.hpp"

#include <shellapi.h>
#include <winternl.h>

#include <memory>

#include "platform/handle_win.hpp"
#include "platform/platform.hpp"
#include "platform/security_win.hpp"
#include "updater/system.hpp"
#include "util/command_line.hpp"

namespace velmorant::updater {
namespace {

using platform::win::Handle;

std::string last_error_text(DWORD err) { return platform::os_error_text(err); }

// `h` as a lock that closes it when the last copy is dropped.
Lock lock_of(Handle h) { return std::make_shared<Handle>(std::move(h)); }

// Creates the folder `dir` with the access rules of `security` and opens it in the same step, so
// that what is held is the folder made here and never one put in its place. The user may still
// rename the folder itself, as the folder around it is theirs; held without delete sharing, it
// can be neither renamed nor removed. (An open for the attributes alone would take no part in
// sharing.) The Win32 error code on failure.
tl::expected<Handle, DWORD> create_held_folder(const fs::path& dir, platform::win::AdminWriteSecurity& security) {
    const std::wstring path = dir.wstring();
    const std::wstring nt = path.rfind(L"\\\\", 0) == 0 ? L"\\??\\UNC\\" + path.substr(2) : L"\\??\\" + path;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nt.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr,
                               security.attributes()->lpSecurityDescriptor);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS status = NtCreateFile(&h, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io,
                                         nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                                         FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                                         nullptr, 0);
    if (status < 0) return tl::unexpected(RtlNtStatusToDosError(status));
    return Handle(h);
}

}  // namespace

tl::expected<PrivateDir, std::string> System::make_private_dir() {
    // The folder lies in the user's temporary folder, but only the elevated side may change
    // what is in it; everything made inside inherits that.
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
        auto held = create_held_folder(dir, *security);
        if (held) return PrivateDir{dir, lock_of(std::move(*held))};
        err = held.error();
        if (err != ERROR_ALREADY_EXISTS) break;
    }
    return tl::unexpected("could not create a temporary folder: " + last_error_text(err));
}

tl::expected<void, std::string> System::write_file(const fs::path& path, std::string_view bytes) {
    // CREATE_NEW: a file that is already there is never written through. The file takes the
    // access rules of the private folder.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return tl::unexpected("could not write " + utf8_path(path) + ": " + last_error_text(GetLastError()));
    CloseHandle(h);
    if (!platform::write_private_file(path, bytes))
        return tl::unexpected("could not write " + utf8_path(path) + ": " + last_error_text(GetLastError()));
    return {};
}

tl::expected<Lock, std::string> System::hold_file(const fs::path& path, const Blake2b512& digest) {
    // Read sharing alone: the installer's start opens the file for reading and running, while any
    // open for writing, renaming or deleting fails until the lock is dropped.
    Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.ok()) return tl::unexpected("could not open " + utf8_path(path) + ": " + last_error_text(GetLastError()));
    std::string bytes;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.h, buf, sizeof buf, &n, nullptr))
            return tl::unexpected("could not read " + utf8_path(path) + ": " + last_error_text(GetLastError()));
        if (n == 0) break;
        bytes.append(buf, n);
    }
    if (blake2b_512(bytes) != digest) return tl::unexpected(utf8_path(path) + " changed after it was written");
    return lock_of(std::move(h));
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
