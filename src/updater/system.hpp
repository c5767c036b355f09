#pragma once
// What the updater needs of the operating system (system_linux.cpp, system_win.cpp). Tests
// derive from System to record the installer start and the exit instead of doing them.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "updater/crypto.hpp"
#include "updater/package.hpp"

namespace velmorant::updater {

namespace fs = std::filesystem;

// Something the system keeps locked while it lives (open handles on Windows); may be null.
using Lock = std::shared_ptr<void>;

// A folder that make_private_dir made.
struct PrivateDir {
    fs::path path;  // absolute
    // Windows: the folder held open without delete sharing, so that nobody can rename or remove
    // it, and so put another folder in its place, while the install uses it. Linux: the folder's
    // own descriptor (a platform::Fd), through which every later step reaches what is in it,
    // whatever `path` leads to by then.
    Lock lock;
};

// A new file that System::create_file made, written piece by piece; closed when dropped.
class NewFile {
public:
    // Appends `piece`; the system's text on failure.
    tl::expected<void, std::string> write(std::string_view piece);
    // Closes the file, reporting a write that failed late; the system's text on failure. Not
    // flushed to the disk: the installer reads it at once, and a crash leaves nothing to resume.
    tl::expected<void, std::string> finish();

private:
    friend class System;
    NewFile(Lock handle, std::string name) : handle_(std::move(handle)), name_(std::move(name)) {}
    Lock handle_;       // Linux: a platform::Fd; Windows: a platform::win::Handle
    std::string name_;  // the file's full path as UTF-8, for the texts
};

class System {
public:
    virtual ~System() = default;

    // Creates a new folder with an unpredictable name. Linux: under the system's temporary
    // folder, open to the current user only, and opened at once: refused when what is then at
    // its name is no folder of this user with mode 0700 (another user, who may change the
    // temporary folder, put one in its place). Windows: `<program folder>\updates\<name>`, which
    // the user may read and only the system and the Administrators may change: the program's
    // folder is theirs already, and `updates` is made owned by the Administrators with the
    // protected descriptor of the update folders. An `updates` that is there already and is not
    // the program's own (a link or junction, no folder, another owner, rules that let others
    // change it, or one the Administrators cannot open) is moved aside and made anew.
    virtual tl::expected<PrivateDir, std::string> make_private_dir();

    // Removes the update folders that no install holds any more: those of updates whose
    // installer was started and has ended, or that were refused. Windows only (the user cannot
    // remove them); Linux: nothing. A folder goes whole or not at all: it stays while its
    // installer runs or while anything in it is open, and is tried again next time. Every entry
    // is opened within its folder and never followed: a link or junction is removed itself, not
    // what it leads to. The first call of a System also removes the update folders that earlier
    // versions left in the user's temporary folder (`velmorant-update-<16 hex>`).
    virtual void remove_finished_dirs();

    // Windows: the folder whose `updates` holds the update folders; empty for the running
    // program's folder. Tests give a folder of their own.
    fs::path program_dir;
    // Windows: where earlier versions staged their updates; empty for the user's temporary
    // folder. Tests give a folder of their own.
    fs::path old_staging_dir;

    // The names below are relative to the folder `dir` of make_private_dir ("bin/setup.exe"),
    // with no part "." or ".."; a name that is not is refused. Linux: each part is opened in the
    // one above it through the folder's descriptor and never followed when it is a link, so that
    // a folder put in place of `dir.path` (or a link anywhere) is never written to, read or
    // started from. Windows: by the path under `dir.path`, which nobody but the elevated side
    // can change and which the install holds.

    // Makes the folder `relative` in `dir` and every missing folder above it; one that is there
    // already is kept. The system's text on failure, also when a part is there and is no folder.
    virtual tl::expected<void, std::string> make_folder(const PrivateDir& dir, const fs::path& relative);

    // Makes the new file `relative` in `dir`, in a folder that is there, open to the current
    // user alone (Linux: mode 0600; Windows: the rules of the folder). Fails when anything, a
    // link included, is at that name already: nothing is ever written through.
    virtual tl::expected<NewFile, std::string> create_file(const PrivateDir& dir, const fs::path& relative);

    // Opens the written file `relative` of `dir` so that nobody can change, rename or remove it
    // while the answer lives (Windows: no write or delete sharing; starting it stays possible;
    // Linux: the folder is this user's alone, and the answer holds the file's descriptor), and
    // checks that it still holds the bytes whose BLAKE2b-512 digest is `digest`.
    virtual tl::expected<Lock, std::string> hold_file(const PrivateDir& dir, const fs::path& relative,
                                                      const Blake2b512& digest);

    // Starts `cmd`, which installs from the folder `dir`, in that folder, and does not wait
    // for it. `installer` is what hold_file answered for the checked installer. The program is
    // never found by a search, through the user's file associations or by the environment.
    // Windows: CreateProcessW with `cmd.file`, a full path, as the application name and the
    // command line util::windows_command_line makes of the path and the arguments, shown
    // normally, inheriting no handle; on failure the system's text for the error. The
    // installer's process is then given a handle on `dir` like the one `dir.lock` holds, so that
    // the folder stays, and no later check removes it, for as long as the installer runs.
    // Linux: the held file itself, run from its descriptor (made executable when it is a file
    // of ours), never by a path, with `cmd.file` as its name and `cmd.args` as its arguments, in
    // the folder of `dir.lock`, in a session of its own, with the null device as its descriptors
    // 0, 1 and 2 and no other descriptor of this process (a script also gets its own file, which
    // its interpreter reads); fails without a held file.
    virtual tl::expected<void, std::string> start_installer(const InstallerCommand& cmd, const PrivateDir& dir,
                                                            const Lock& installer);

    // The full path of the system's own msiexec.exe: Windows: in the system folder
    // (GetSystemDirectoryW), never from the environment; Linux has none.
    virtual tl::expected<std::string, std::string> msiexec_path();

    // Removes the folder `dir` that make_private_dir made with everything in it, then lets its
    // lock go (Windows: first, as a folder held open cannot go); the system's text when it
    // cannot. Each entry is removed as itself, never through a link or junction. Windows: as the
    // clean-up removes an update folder, whole or not at all. Linux: what is in it through the
    // folder's descriptor, then the folder by its name only while that name still leads to it:
    // a folder moved away is left where it is, empty.
    virtual tl::expected<void, std::string> remove_private_dir(PrivateDir& dir);

    // Ends the process at once with `code`, running no clean-up. Returns only in tests.
    virtual void exit_process(int code);

private:
    // Windows: the open folder that holds the update folders, made when `create`, kept once it
    // is known to be the program's own.
    tl::expected<PrivateDir, std::string> staging_root(bool create);
    std::mutex staging_m_;
    std::optional<PrivateDir> staging_;
    // Windows: one clean-up at a time; whether the earlier versions' folders were removed.
    std::mutex sweep_m_;
    bool old_staging_swept_ = false;
};

// The operating system itself.
std::shared_ptr<System> os_system();

// `p` as UTF-8 text.
std::string utf8_path(const fs::path& p);

}  // namespace velmorant::updater
