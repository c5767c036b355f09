#include "platform/win_text.hpp"

#include <shellapi.h>
#include <winternl.h>

#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <mutex>

#include "platform/handle_win.hpp"
#include "platform/platform.hpp"
#include "platform/security_win.hpp"
#include "updater/system.hpp"
#include "updater/system_win.hpp"
#include "util/command_line.hpp"

namespace velmorant::updater {
namespace {

using platform::win::Handle;

std::string last_error_text(DWORD err) { return platform::os_error_text(err); }

// `h` as a lock that closes it when the last copy is dropped.
Lock lock_of(Handle h) { return std::make_shared<Handle>(std::move(h)); }

const std::string NO_FOLDER = "could not create a temporary folder: ";

// The folders between the machine's program data and the update folders, outermost first.
constexpr const wchar_t* STAGING_LEVELS[] = {L"Velmorant", L"updates"};

// What an open of a folder gave: the handle, and whether it was made by this open.
struct OpenedFolder {
    Handle h;
    bool created = false;
};

// Opens the folder `name` in the open folder `root` as itself: a link or junction there is
// opened, never followed. `disposition` is FILE_OPEN, FILE_CREATE or FILE_OPEN_IF; a folder made
// here gets the descriptor `sd`. The Win32 error code on failure (ERROR_DIRECTORY when a file
// that is no folder is at the name).
tl::expected<OpenedFolder, DWORD> open_folder(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share,
                                              ULONG disposition, PSECURITY_DESCRIPTOR sd) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, sd);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS status =
        NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (status < 0) return tl::unexpected(RtlNtStatusToDosError(status));
    return OpenedFolder{Handle(h), io.Information == FILE_CREATED};
}

bool is_system_or_administrators(PSID sid) {
    return sid != nullptr &&
           (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

// Every right that changes a folder or what is in it, or who may do so.
constexpr ACCESS_MASK CHANGE_RIGHTS = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

// The machine's program data folder.
tl::expected<fs::path, std::string> program_data_dir() {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &raw);
    std::optional<fs::path> out;
    if (SUCCEEDED(hr) && raw != nullptr && *raw != L'\0') out = fs::path(raw);
    CoTaskMemFree(raw);
    if (!out) return tl::unexpected(NO_FOLDER + "the machine's program data folder is unknown");
    return *out;
}

}  // namespace

std::optional<std::string> staging_level_fault(PSID owner, const SECURITY_DESCRIPTOR_CONTROL control, PACL dacl) {
    if (!is_system_or_administrators(owner)) return std::string("belongs to another owner");
    // Without the protection the rules of the folder around it would reach it; without an
    // access list anyone could do anything.
    if (!(control & SE_DACL_PROTECTED) || dacl == nullptr)
        return std::string("can be changed by others than the system and the Administrators");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return std::string("has an access list that cannot be read");
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        // Other kinds of entry (object, callback, conditional) are not what this program makes.
        const auto* allow = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            ((allow->Mask & CHANGE_RIGHTS) != 0 &&
             !is_system_or_administrators(const_cast<DWORD*>(&allow->SidStart))))
            return std::string("can be changed by others than the system and the Administrators");
    }
    return std::nullopt;
}

namespace {

// Refuses the folder `h` at `path` that this program did not just make, unless it is a folder of
// its own: no link or junction, owned by the system or the Administrators, and changeable by
// them alone, with nothing coming from the folder around it. A folder made by anyone else may
// still be open to them for writing, whatever its rules say now.
tl::expected<void, std::string> check_staging_level(HANDLE h, const fs::path& path) {
    const std::string refused = NO_FOLDER + utf8_path(path) + " ";
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return tl::unexpected(NO_FOLDER + last_error_text(GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return tl::unexpected(refused + "is a link or junction");
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD err = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &sd);
    if (err != ERROR_SUCCESS) return tl::unexpected(NO_FOLDER + last_error_text(err));
    const std::unique_ptr<void, decltype(&LocalFree)> free_sd(sd, &LocalFree);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(sd, &control, &revision))
        return tl::unexpected(NO_FOLDER + last_error_text(GetLastError()));
    if (auto fault = staging_level_fault(owner, control, dacl)) return tl::unexpected(refused + *fault);
    return {};
}

// The folder that holds the update folders, `<base>\Velmorant\updates`, opened: each level made
// here with the access rules of `security`, or, when it was there already, checked to be this
// program's own. With `create` false a missing level is an error too.
tl::expected<PrivateDir, std::string> open_staging_root(const fs::path& base, bool create,
                                                        platform::win::AdminWriteSecurity& security) {
    constexpr ACCESS_MASK ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
    constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // The machine's own folder: followed as the system has it.
    const Handle base_handle(CreateFileW(base.c_str(), FILE_TRAVERSE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!base_handle.ok()) return tl::unexpected(NO_FOLDER + last_error_text(GetLastError()));
    // Each level is opened within the one before, so that what is checked is what is used.
    Handle parent;
    fs::path path = base;
    for (const wchar_t* level : STAGING_LEVELS) {
        path /= level;
        auto opened = open_folder(parent.ok() ? parent.h : base_handle.h, level, ACCESS, SHARE_ALL,
                                  create ? FILE_OPEN_IF : FILE_OPEN, security.attributes()->lpSecurityDescriptor);
        if (!opened && opened.error() == ERROR_DIRECTORY)
            return tl::unexpected(NO_FOLDER + utf8_path(path) + " is not a folder");
        if (!opened) return tl::unexpected(NO_FOLDER + last_error_text(opened.error()));
        if (!opened->created)
            if (auto ok = check_staging_level(opened->h.h, path); !ok) return tl::unexpected(ok.error());
        parent = std::move(opened->h);
    }
    return PrivateDir{path, lock_of(std::move(parent))};
}

}  // namespace

tl::expected<PrivateDir, std::string> System::staging_root(bool create) {
    std::lock_guard lock(staging_m_);
    if (staging_) return *staging_;
    auto security = platform::win::AdminWriteSecurity::make();
    if (!security) return tl::unexpected(NO_FOLDER + last_error_text(security.error()));
    fs::path base = machine_data;
    if (base.empty()) {
        auto found = program_data_dir();
        if (!found) return tl::unexpected(found.error());
        base = std::move(*found);
    }
    auto root = open_staging_root(base, create, *security);
    // Kept once it is known to be the program's own: the open folder stays the one checked.
    if (root) staging_ = *root;
    return root;
}

tl::expected<PrivateDir, std::string> System::make_private_dir() {
    // Under a folder that only the elevated side may change all the way up, so that the path
    // the installer reads still leads to the checked package after this program has ended.
    auto root = staging_root(/*create=*/true);
    if (!root) return tl::unexpected(root.error());
    auto security = platform::win::AdminWriteSecurity::make();
    if (!security) return tl::unexpected(NO_FOLDER + last_error_text(security.error()));
    const HANDLE root_handle = std::static_pointer_cast<Handle>(root->lock)->h;
    DWORD err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char r[8];
        if (!platform::random_bytes(r, sizeof r)) break;
        std::wstring name;
        static constexpr wchar_t HEX[] = L"0123456789abcdef";
        for (const unsigned char b : r) {
            name += HEX[b >> 4];
            name += HEX[b & 0xF];
        }
        // Made and opened in one step, so that what is held is the folder made here; held
        // without delete sharing, it can be neither renamed nor removed while the install uses
        // it. (An open for the attributes alone would take no part in sharing.)
        auto held = open_folder(root_handle, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                                security->attributes()->lpSecurityDescriptor);
        if (held) return PrivateDir{root->path / name, lock_of(std::move(held->h))};
        err = held.error();
        if (err != ERROR_ALREADY_EXISTS) break;
    }
    return tl::unexpected(NO_FOLDER + last_error_text(err));
}

void System::remove_finished_dirs() {
    // Nothing to remove where no update was ever staged; a folder there that is not the
    // program's own is left alone.
    auto root = staging_root(/*create=*/false);
    if (!root) return;
    const HANDLE root_handle = std::static_pointer_cast<Handle>(root->lock)->h;
    std::error_code ec;
    for (fs::directory_iterator it(root->path, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        const std::wstring name = entry.filename().wstring();
        // An install under way holds its folder without delete sharing: this open then fails
        // and the folder stays. A link made there is not followed.
        auto probe = open_folder(root_handle, name, DELETE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, nullptr);
        BY_HANDLE_FILE_INFORMATION info;
        if (!probe || !GetFileInformationByHandle(probe->h.h, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        probe->h.reset();
        // What cannot go yet (an installer that still runs) is tried again next time.
        std::error_code ignored;
        fs::remove_all(entry, ignored);
    }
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
