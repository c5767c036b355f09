#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <wincrypt.h>
#include <aclapi.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/handle_win.hpp"
#include "platform/security_win.hpp"
#include "platform/win_text.hpp"

namespace velmorant::platform {
namespace {

using win::Handle;

// Writes `bytes` to the open file `h`, flushes them to the disk and closes it. True when all of
// it worked.
bool fill_file(Handle& h, std::string_view bytes) {
    if (!h.ok()) return false;
    bool ok = true;
    while (ok && !bytes.empty()) {
        DWORD n = 0;
        ok = WriteFile(h.h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n > 0;
        if (ok) bytes.remove_prefix(n);
    }
    ok = ok && FlushFileBuffers(h.h);
    return h.close() && ok;
}

}  // namespace

std::optional<fs::path> local_app_data_dir() {
    PWSTR raw = nullptr;
    std::optional<fs::path> out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw)) && raw != nullptr && *raw != L'\0')
        out = fs::path(raw);
    CoTaskMemFree(raw);
    return out;
}

fs::path temp_dir() {
    // GetTempPath2W exists on newer systems only, so it is looked up at run time.
    using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
    static const auto get2 = reinterpret_cast<GetTempPath2Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = get2 != nullptr ? get2(MAX_PATH + 1, buf) : GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return fs::path();
    return fs::path(std::wstring(buf, n));
}

// The user's temporary folder is the user's own already.
std::optional<fs::path> private_temp_dir() {
    fs::path dir = temp_dir();
    if (dir.empty()) return std::nullopt;
    return dir;
}

std::optional<fs::path> program_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) return fs::path(buf.substr(0, n));
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

bool random_bytes(void* out, std::size_t len) {
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(len),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

namespace {

std::optional<std::string> crypt(std::string_view in, bool protect) {
    DATA_BLOB src{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
    DATA_BLOB dst{};
    const BOOL ok = protect ? CryptProtectData(&src, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &dst)
                            : CryptUnprotectData(&src, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &dst);
    if (!ok) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(dst.pbData), dst.cbData);
    LocalFree(dst.pbData);
    return out;
}

}  // namespace

std::optional<std::string> protect_for_user(std::string_view secret) { return crypt(secret, true); }
std::optional<std::string> unprotect_for_user(std::string_view data) { return crypt(data, false); }

// The manifest asks for administrator rights, so a running program always has them.
bool is_elevated() { return true; }

std::optional<std::string> computer_name() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    std::wstring buf(size, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) return std::nullopt;
    buf.resize(size);
    return win::to_utf8(buf);
}

bool LinkOpener::open(const std::string& link) const {
    const auto wide = win::to_wide(link);
    if (!wide) return false;
    const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return r > 32;
}

bool write_private_file(const fs::path& path, std::string_view bytes) {
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return fill_file(h, bytes);
}

bool create_private_file(const fs::path& path, std::string_view bytes) {
    // CREATE_NEW fails on anything at the name, a link included, and so never opens through
    // one. The file takes the access rules of its folder, which lies in the user's profile.
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) return false;
    if (fill_file(h, bytes)) return true;
    DeleteFileW(path.c_str());
    return false;
}

bool move_file(const fs::path& source, const fs::path& target, bool replace) {
    const DWORD flags = (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH;
    return MoveFileExW(source.c_str(), target.c_str(), flags) != 0;
}

void remove_own_files(const fs::path&, const std::function<bool(std::string_view)>&, std::chrono::seconds) {}

std::optional<std::string> read_regular_file(const fs::path& path, Links links, std::uint64_t max_bytes) {
    // Shared for deletion too, so that another program's save can replace the file meanwhile.
    const DWORD own_link = links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    const Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | own_link, nullptr));
    // A pipe or a device reached through a link at that name is refused before any read.
    if (!h.ok() || GetFileType(h.h) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (own_link && (!GetFileInformationByHandle(h.h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)))
        return std::nullopt;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h.h, &size) || static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return std::nullopt;
    std::string out;
    // Within a bound, held in one piece from the start (it may still change while it is read).
    if (max_bytes != UINT64_MAX) out.reserve(static_cast<std::size_t>(size.QuadPart));
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.h, buf, sizeof buf, &n, nullptr)) return std::nullopt;
        if (n == 0) return out;
        if (n > max_bytes - out.size()) return std::nullopt;
        out.append(buf, n);
    }
}

std::string os_error_text(std::uint32_t code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring msg = n > 0 && buf ? std::wstring(buf, n) : L"Unknown error";
    if (buf) LocalFree(buf);
    while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ')) msg.pop_back();
    return win::to_utf8(msg).value_or("Unknown error") + " (os error " + std::to_string(code) + ")";
}

}  // namespace velmorant::platform

namespace velmorant::platform::win {

tl::expected<AdminWriteSecurity, DWORD> AdminWriteSecurity::make(const Owner owner) {
    HANDLE t = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return tl::unexpected(GetLastError());
    const Handle token(t);
    DWORD len = 0;
    GetTokenInformation(token.h, TokenUser, nullptr, 0, &len);
    std::vector<unsigned char> user(len);
    wchar_t* sid = nullptr;
    if (len == 0 || !GetTokenInformation(token.h, TokenUser, user.data(), len, &len) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
        return tl::unexpected(GetLastError());
    // The user's non-elevated programs run as that same user, so the user may only read. The
    // entry for OWNER RIGHTS (S-1-3-4) takes the place of the owner's implicit right to rewrite
    // the access list, whoever the owner turns out to be.
    const std::wstring sddl = std::wstring(owner == Owner::Administrators ? L"O:BA" : L"") +
                              L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;" + std::wstring(sid) +
                              L")(A;OICI;FRFX;;;S-1-3-4)";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return tl::unexpected(GetLastError());
    AdminWriteSecurity out;
    out.sd_.reset(sd);
    out.sa_.lpSecurityDescriptor = sd;
    return out;
}

tl::expected<void, DWORD> AdminWriteSecurity::apply(HANDLE h) const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd_.get(), &present, &dacl, &defaulted)) return tl::unexpected(GetLastError());
    const DWORD err = SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, dacl, nullptr);
    if (err != ERROR_SUCCESS) return tl::unexpected(err);
    return {};
}

}  // namespace velmorant::platform::win
