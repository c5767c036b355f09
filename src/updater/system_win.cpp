#include "platform/win_text.hpp"

#include <winternl.h>

#include <aclapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/handle_win.hpp"
#include "platform/platform.hpp"
#include "platform/security_win.hpp"
#include "platform/system_folder_win.hpp"
#include "updater/system.hpp"
#include "updater/system_win.hpp"
#include "util/command_line.hpp"

namespace velmorant::updater {
namespace {

using platform::win::AdminWriteSecurity;
using platform::win::Handle;

std::string last_error_text(DWORD err) { return platform::os_error_text(err); }

// `h` as a lock that closes it when the last copy is dropped.
Lock lock_of(Handle h) { return std::make_shared<Handle>(std::move(h)); }

// The handle that a lock of lock_of holds.
HANDLE handle_of(const Lock& lock) { return lock ? std::static_pointer_cast<Handle>(lock)->h : INVALID_HANDLE_VALUE; }

const std::string NO_FOLDER = "could not create a temporary folder: ";

// The folder in the program's folder that holds the update folders.
constexpr const wchar_t* STAGING_LEVEL = L"updates";

// How earlier versions named their update folders in the user's temporary folder: this, then
// 16 hex digits.
constexpr std::wstring_view OLD_STAGING_PREFIX = L"velmorant-update-";

constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 16 random lower-case hex digits; nullopt when the system's random source fails.
std::optional<std::wstring> random_name() {
    unsigned char r[8];
    if (!platform::random_bytes(r, sizeof r)) return std::nullopt;
    static constexpr wchar_t HEX[] = L"0123456789abcdef";
    std::wstring name;
    for (const unsigned char b : r) {
        name += HEX[b >> 4];
        name += HEX[b & 0xF];
    }
    return name;
}

// Whether `name` is a name that random_name gives.
bool is_random_name(std::wstring_view name) {
    if (name.size() != 16) return false;
    for (const wchar_t c : name)
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
    return true;
}

// What an open gave: the handle, and whether this open made the file or folder.
struct Opened {
    Handle h;
    bool created = false;
};

// Opens the entry `name` in the open folder `root` as itself: a link or junction there is
// opened, never followed. `disposition` is FILE_OPEN, FILE_CREATE or FILE_OPEN_IF; `options`
// may add FILE_DIRECTORY_FILE (a folder only); what is made here gets the descriptor `sd`. The
// Win32 error code on failure (ERROR_DIRECTORY when a folder is asked for and a file is there).
tl::expected<Opened, DWORD> open_entry(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share,
                                       ULONG disposition, ULONG options = 0, PSECURITY_DESCRIPTOR sd = nullptr) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, sd);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS status =
        NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                     options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (status < 0) return tl::unexpected(RtlNtStatusToDosError(status));
    return Opened{Handle(h), io.Information == FILE_CREATED};
}

// The attributes of the open entry `h`; nullopt when they cannot be read.
std::optional<DWORD> attributes_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
    return info.dwFileAttributes;
}

// The names in the open folder `dir`, "." and ".." left out; the Win32 error code when it cannot
// be listed.
tl::expected<std::vector<std::wstring>, DWORD> names_in(HANDLE dir) {
    std::vector<std::wstring> out;
    std::vector<LONGLONG> buf(4096);  // aligned as the entries need
    FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(dir, kind, buf.data(), static_cast<DWORD>(buf.size() * sizeof(LONGLONG)))) {
            const DWORD err = GetLastError();
            if (err == ERROR_NO_MORE_FILES || err == ERROR_FILE_NOT_FOUND) return out;
            return tl::unexpected(err);
        }
        kind = FileFullDirectoryInfo;
        const auto* at = reinterpret_cast<const unsigned char*>(buf.data());
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") out.push_back(std::move(name));
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
}

// Has the open entry `h` removed when its last handle closes, or no longer.
bool mark_removal(HANDLE h, bool remove) {
    FILE_DISPOSITION_INFO info{static_cast<BOOLEAN>(remove)};
    return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// Removes the entry `name` of the open folder `parent` with everything in it, or nothing at all;
// ERROR_SUCCESS when it is gone, else the Win32 error code. Each entry is opened within its
// folder as itself, so a link or junction is removed and what it leads to is never entered, and
// without sharing, so nobody can open one while it is held. An entry open elsewhere (a file an
// installer reads, an update folder an install holds) or one that cannot be removed (the file of
// a program that runs) keeps it all.
DWORD remove_whole(HANDLE parent, const std::wstring& name) {
    constexpr ACCESS_MASK ACCESS = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
    std::vector<Handle> folders, leaves;
    const auto take = [&](HANDLE in, const std::wstring& entry) -> DWORD {
        auto opened = open_entry(in, entry, ACCESS, 0, FILE_OPEN);
        if (!opened) return opened.error();
        const auto attributes = attributes_of(opened->h.h);
        if (!attributes) return GetLastError();
        const bool folder =
            (*attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
        (folder ? folders : leaves).push_back(std::move(opened->h));
        return ERROR_SUCCESS;
    };
    if (const DWORD err = take(parent, name)) return err;
    // Each folder is listed after the one that holds it, so in the reverse order of the list
    // every folder comes before the one around it.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const HANDLE folder = folders[i].h;
        auto names = names_in(folder);
        if (!names) return names.error();
        for (const auto& entry : *names)
            if (const DWORD err = take(folder, entry)) return err;
    }
    // Every file and link is marked before any goes, and the marks are taken back when one
    // cannot be marked.
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        if (mark_removal(leaves[i].h, true)) continue;
        const DWORD err = GetLastError();
        for (std::size_t j = 0; j < i; ++j) mark_removal(leaves[j].h, false);
        return err;
    }
    leaves.clear();
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (!mark_removal(it->h, true)) return GetLastError();
        it->reset();
    }
    return ERROR_SUCCESS;
}

// Renames the entry `name` of the open folder `parent` to `<name>-aside-<16 hex>` beside it,
// as itself: a link is renamed, not what it leads to. ERROR_SUCCESS or the Win32 error code.
DWORD move_aside(HANDLE parent, const std::wstring& name) {
    auto opened = open_entry(parent, name, DELETE, SHARE_ALL, FILE_OPEN);
    if (!opened) return opened.error();
    const auto suffix = random_name();
    if (!suffix) return ERROR_GEN_FAILURE;
    const std::wstring target = name + L"-aside-" + *suffix;
    const std::size_t bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFORMATION) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = parent;
    info->FileNameLength = static_cast<ULONG>(bytes);
    std::memcpy(info->FileName, target.data(), bytes);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtSetInformationFile(opened->h.h, &io, info, static_cast<ULONG>(buf.size()), FileRenameInformation);
    return status < 0 ? RtlNtStatusToDosError(status) : ERROR_SUCCESS;
}

bool is_system_or_administrators(PSID sid) {
    return sid != nullptr &&
           (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

// Every right that changes a folder or what is in it, or who may do so.
constexpr ACCESS_MASK CHANGE_RIGHTS = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

}  // namespace

tl::expected<AdminWriteSecurity, DWORD> staging_security() {
    // Owned by the Administrators whoever made it: the owner the system would give depends on
    // the computer's policy (the user's own account where UAC is off), and a later run accepts
    // only the system and the Administrators.
    return AdminWriteSecurity::make(AdminWriteSecurity::Owner::Administrators);
}

std::optional<std::string> staging_level_fault(PSECURITY_DESCRIPTOR sd) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
        !GetSecurityDescriptorControl(sd, &control, &revision))
        return std::string("has a descriptor that cannot be read");
    if (!is_system_or_administrators(owner)) return std::string("belongs to another owner");
    // Without the protection the rules of the folder around it would reach it; without an
    // access list anyone could do anything.
    if (!(control & SE_DACL_PROTECTED) || !present || dacl == nullptr)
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

// Why the open folder `h`, which this program did not just make, is not one of its own: a link
// or junction, or a descriptor that staging_level_fault refuses; nullopt when it is its own. A
// folder made by anyone else may still be open to them for writing, whatever its rules say now.
std::optional<std::string> level_fault(HANDLE h) {
    const auto attributes = attributes_of(h);
    if (!attributes) return "cannot be read: " + last_error_text(GetLastError());
    if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::string("is a link or junction");
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD err = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &sd);
    if (err != ERROR_SUCCESS) return "cannot be read: " + last_error_text(err);
    const std::unique_ptr<void, decltype(&LocalFree)> free_sd(sd, &LocalFree);
    return staging_level_fault(sd);
}

// The folder that holds the update folders, `<program folder>\updates`, opened: made here with
// the descriptor `sd`, or, when it was there already, checked to be this program's own. With
// `create` false a missing or refused level is an error; with `create` a refused one is moved
// aside and made anew.
tl::expected<PrivateDir, std::string> open_staging_root(const fs::path& program_dir, bool create,
                                                        PSECURITY_DESCRIPTOR sd) {
    constexpr ACCESS_MASK ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
    const fs::path path = program_dir / STAGING_LEVEL;
    // The program's folder is followed as the system has it: only the Administrators may change
    // it, as they do the programs in it.
    const Handle parent(CreateFileW(program_dir.c_str(), FILE_TRAVERSE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!parent.ok())
        return tl::unexpected(NO_FOLDER + utf8_path(program_dir) + ": " + last_error_text(GetLastError()));
    auto opened = open_entry(parent.h, STAGING_LEVEL, ACCESS, SHARE_ALL, create ? FILE_OPEN_IF : FILE_OPEN,
                             FILE_DIRECTORY_FILE, sd);
    std::optional<std::string> fault;
    if (!opened && opened.error() == ERROR_DIRECTORY) {
        fault = "is not a folder";
    } else if (!opened && opened.error() == ERROR_ACCESS_DENIED) {
        fault = "cannot be opened: " + last_error_text(opened.error());
    } else if (!opened) {
        return tl::unexpected(NO_FOLDER + utf8_path(path) + ": " + last_error_text(opened.error()));
    } else if (!opened->created) {
        fault = level_fault(opened->h.h);
    }
    if (!fault) return PrivateDir{path, lock_of(std::move(opened->h))};
    const std::string refused = NO_FOLDER + utf8_path(path) + " " + *fault;
    if (!create) return tl::unexpected(refused);
    if (opened) opened->h.reset();
    // Taken back: what is there is kept under another name and the level is made anew, which in
    // the program's folder only the Administrators can do.
    if (const DWORD err = move_aside(parent.h, STAGING_LEVEL); err != ERROR_SUCCESS)
        return tl::unexpected(refused + "; moving it aside failed: " + last_error_text(err));
    opened = open_entry(parent.h, STAGING_LEVEL, ACCESS, SHARE_ALL, FILE_CREATE, FILE_DIRECTORY_FILE, sd);
    if (!opened) return tl::unexpected(NO_FOLDER + utf8_path(path) + ": " + last_error_text(opened.error()));
    return PrivateDir{path, lock_of(std::move(opened->h))};
}

// Removes what earlier versions staged in the temporary folder `dir`: the entries named
// OLD_STAGING_PREFIX and 16 hex digits. The folder is the user's, so each is removed as
// remove_whole does, never followed.
void remove_old_staging(const fs::path& dir) {
    const Handle h(CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.ok()) return;
    const auto names = names_in(h.h);
    if (!names) return;
    for (const auto& name : *names) {
        const std::wstring_view view(name);
        if (view.substr(0, OLD_STAGING_PREFIX.size()) == OLD_STAGING_PREFIX &&
            is_random_name(view.substr(OLD_STAGING_PREFIX.size())))
            remove_whole(h.h, name);
    }
}

}  // namespace

tl::expected<PrivateDir, std::string> System::staging_root(bool create) {
    std::lock_guard lock(staging_m_);
    if (staging_) return *staging_;
    auto security = staging_security();
    if (!security) return tl::unexpected(NO_FOLDER + last_error_text(security.error()));
    fs::path dir = program_dir;
    if (dir.empty()) {
        const auto exe = platform::program_path();
        if (!exe || !exe->has_parent_path()) return tl::unexpected(NO_FOLDER + "the program's folder is unknown");
        dir = exe->parent_path();
    }
    auto root = open_staging_root(dir, create, security->attributes()->lpSecurityDescriptor);
    // Kept once it is known to be the program's own: the open folder stays the one checked.
    if (root) staging_ = *root;
    return root;
}

tl::expected<PrivateDir, std::string> System::make_private_dir() {
    // In a folder that only the elevated side may change, so that the path the installer reads
    // still leads to the checked package after this program has ended.
    auto root = staging_root(/*create=*/true);
    if (!root) return tl::unexpected(root.error());
    auto security = staging_security();
    if (!security) return tl::unexpected(NO_FOLDER + last_error_text(security.error()));
    DWORD err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto name = random_name();
        if (!name) break;
        // Made and opened in one step, so that what is held is the folder made here; held
        // without delete sharing, it can be neither renamed nor removed while the install uses
        // it. (An open for the attributes alone would take no part in sharing.)
        auto held = open_entry(handle_of(root->lock), *name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, FILE_DIRECTORY_FILE,
                               security->attributes()->lpSecurityDescriptor);
        if (held) return PrivateDir{root->path / *name, lock_of(std::move(held->h))};
        err = held.error();
        if (err != ERROR_ALREADY_EXISTS) break;
    }
    return tl::unexpected(NO_FOLDER + utf8_path(root->path) + ": " + last_error_text(err));
}

void System::remove_finished_dirs() {
    std::lock_guard lock(sweep_m_);
    if (!old_staging_swept_) {
        old_staging_swept_ = true;
        remove_old_staging(old_staging_dir.empty() ? platform::temp_dir() : old_staging_dir);
    }
    // Nothing to remove where no update was ever staged; an `updates` that is not the program's
    // own is left as it is, to be moved aside by the next update.
    const auto root = staging_root(/*create=*/false);
    if (!root) return;
    const HANDLE h = handle_of(root->lock);
    // Listed through a handle of its own: one handle may go on listing a folder as it was at
    // its first listing (wine's do).
    const auto listing = open_entry(h, L"", FILE_LIST_DIRECTORY, SHARE_ALL, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (!listing) return;
    const auto names = names_in(listing->h.h);
    if (!names) return;
    // What cannot go yet (an installer that still runs) is tried again next time.
    for (const auto& name : *names) remove_whole(h, name);
}

tl::expected<void, std::string> NewFile::write(std::string_view piece) {
    while (!piece.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(piece.size(), DWORD{1} << 30));
        DWORD n = 0;
        const bool wrote = WriteFile(handle_of(handle_), piece.data(), chunk, &n, nullptr) != 0;
        if (!wrote || n == 0)
            return tl::unexpected("could not write " + name_ + ": " +
                                  last_error_text(wrote ? ERROR_WRITE_FAULT : GetLastError()));
        piece.remove_prefix(n);
    }
    return {};
}

tl::expected<void, std::string> NewFile::finish() {
    const auto h = std::static_pointer_cast<Handle>(std::exchange(handle_, nullptr));
    if (!h || !h->close())
        return tl::unexpected("could not write " + name_ + ": " + last_error_text(GetLastError()));
    return {};
}

namespace {

// Whether `relative` names something inside a folder: relative, with no part "." or "..".
bool inside(const fs::path& relative) {
    if (relative.has_root_path()) return false;
    for (const auto& part : relative)
        if (part == "." || part == "..") return false;
    return true;
}

}  // namespace

tl::expected<void, std::string> System::make_folder(const PrivateDir& dir, const fs::path& relative) {
    fs::path path = dir.path;
    DWORD err = inside(relative) ? ERROR_SUCCESS : ERROR_INVALID_NAME;
    // Each part in turn; the folders take the access rules of the private folder.
    for (auto part = relative.begin(); err == ERROR_SUCCESS && part != relative.end(); ++part) {
        if (part->empty()) continue;
        path /= *part;
        if (CreateDirectoryW(path.c_str(), nullptr)) continue;
        err = GetLastError();
        if (err != ERROR_ALREADY_EXISTS) break;
        const DWORD attributes = GetFileAttributesW(path.c_str());
        constexpr DWORD KIND = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & KIND) == FILE_ATTRIBUTE_DIRECTORY;
        err = folder ? ERROR_SUCCESS : ERROR_DIRECTORY;
    }
    if (err != ERROR_SUCCESS)
        return tl::unexpected("could not make the folder " + utf8_path(dir.path / relative) + ": " +
                              last_error_text(err));
    return {};
}

tl::expected<NewFile, std::string> System::create_file(const PrivateDir& dir, const fs::path& relative) {
    const fs::path path = dir.path / relative;
    const auto fail = [&](DWORD err) {
        return tl::unexpected("could not write " + utf8_path(path) + ": " + last_error_text(err));
    };
    if (!inside(relative) || !relative.has_filename()) return fail(ERROR_INVALID_NAME);
    // CREATE_NEW: a file that is already there is never written through. The file takes the
    // access rules of the private folder.
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) return fail(GetLastError());
    return NewFile(lock_of(std::move(h)), utf8_path(path));
}

tl::expected<Lock, std::string> System::hold_file(const PrivateDir& dir, const fs::path& relative,
                                                  const Blake2b512& digest) {
    const fs::path path = dir.path / relative;
    if (!inside(relative))
        return tl::unexpected("could not open " + utf8_path(path) + ": " + last_error_text(ERROR_INVALID_NAME));
    // Read sharing alone: the installer's start opens the file for reading and running, while any
    // open for writing, renaming or deleting fails until the lock is dropped.
    Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.ok()) return tl::unexpected("could not open " + utf8_path(path) + ": " + last_error_text(GetLastError()));
    Blake2b512Stream read;
    std::vector<char> buf(1 << 16);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
            return tl::unexpected("could not read " + utf8_path(path) + ": " + last_error_text(GetLastError()));
        if (n == 0) break;
        read.update(std::string_view(buf.data(), n));
    }
    if (read.finish() != digest) return tl::unexpected(utf8_path(path) + " changed after it was written");
    return lock_of(std::move(h));
}

// The installer's file is held by the caller's lock; the folder and the file are the elevated
// side's own, so the start goes by the path.
tl::expected<void, std::string> System::start_installer(const InstallerCommand& cmd, const PrivateDir& dir,
                                                        const Lock&) {
    std::vector<std::string> line{cmd.file};
    line.insert(line.end(), cmd.args.begin(), cmd.args.end());
    const auto application = platform::win::to_wide(cmd.file);
    auto command = platform::win::to_wide(util::windows_command_line(line));
    if (!application || !command) return tl::unexpected(last_error_text(ERROR_NO_UNICODE_TRANSLATION));
    const std::wstring folder = dir.path.wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION info{};
    // The application name is the full path, so the system neither searches for the program nor
    // asks the shell's file associations, which the user's unelevated programs can change.
    if (!CreateProcessW(application->c_str(), command->data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info))
        return tl::unexpected(last_error_text(GetLastError()));
    const Handle process(info.hProcess), thread(info.hThread);
    // The installer's process holds the folder as this program does, so that it stays, and a
    // later check leaves it, for as long as the installer runs. Without it (the copy failed) the
    // installer goes on all the same: a file of the folder that it holds open still keeps the
    // folder.
    if (dir.lock) {
        HANDLE copy = nullptr;
        DuplicateHandle(GetCurrentProcess(), handle_of(dir.lock), process.h, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    return {};
}

tl::expected<std::string, std::string> System::msiexec_path() {
    const auto folder = platform::win::system_folder();
    if (!folder) return tl::unexpected("the system folder is unknown: " + last_error_text(GetLastError()));
    const auto path = platform::win::to_utf8(*folder + L"\\msiexec.exe");
    if (!path) return tl::unexpected(last_error_text(ERROR_NO_UNICODE_TRANSLATION));
    return *path;
}

tl::expected<void, std::string> System::remove_private_dir(PrivateDir& dir) {
    dir.lock.reset();
    const auto root = staging_root(/*create=*/false);
    if (!root) return tl::unexpected(root.error());
    if (dir.path.parent_path() != root->path) return tl::unexpected(utf8_path(dir.path) + " is no update folder");
    if (const DWORD err = remove_whole(handle_of(root->lock), dir.path.filename().wstring()); err != ERROR_SUCCESS)
        return tl::unexpected(last_error_text(err));
    return {};
}

void System::exit_process(int code) { ExitProcess(static_cast<UINT>(code)); }

std::shared_ptr<System> os_system() { return std::make_shared<System>(); }

std::string utf8_path(const fs::path& p) { return platform::win::to_utf8(p.wstring()).value_or(""); }

}  // namespace velmorant::updater
