#pragma once
// What the updater needs of the operating system (system_linux.cpp, system_win.cpp). Tests
// derive from System to record the installer start and the exit instead of doing them.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "updater/crypto.hpp"
#include "updater/package.hpp"

namespace velmorant::updater {

namespace fs = std::filesystem;

// Something the system keeps locked while it lives (open handles on Windows); may be null.
using Lock = std::shared_ptr<void>;

// A folder that make_private_dir made.
struct PrivateDir {
    fs::path path;
    // Windows: the folder held open without delete sharing, so that nobody can rename or remove
    // it, and so put another folder in its place, while the install uses it.
    Lock lock;
};

class System {
public:
    virtual ~System() = default;

    // Creates a new folder with an unpredictable name. Linux: under the system's temporary
    // folder, open to the current user only. Windows: `<program folder>\updates\<name>`, which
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

    // Writes `bytes` to the new file `path`, which nobody but the elevated side can change.
    virtual tl::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes);

    // Opens the written file `path` so that nobody can change, rename or remove it while the
    // answer lives (Windows: no write or delete sharing; starting it stays possible), and
    // checks that it still holds the bytes whose BLAKE2b-512 digest is `digest`.
    virtual tl::expected<Lock, std::string> hold_file(const fs::path& path, const Blake2b512& digest);

    // Starts `cmd`, which installs from the folder `dir`, in that folder, and does not wait
    // for it. The program is started by its full path, never found by a search, through the
    // user's file associations or by the environment. Windows: CreateProcessW with the path as
    // the application name and the command line util::windows_command_line makes of the path
    // and the arguments, shown normally, inheriting no handle; on failure the system's text for
    // the error. The installer's process is then given a handle on `dir` like the one
    // `dir.lock` holds, so that the folder stays, and no later check removes it, for as long as
    // the installer runs. Linux: the file itself (made executable when it is a file of ours)
    // with the same argument list, in a session of its own, with the null device as its
    // descriptors 0, 1 and 2 and no other descriptor of this process.
    virtual tl::expected<void, std::string> start_installer(const InstallerCommand& cmd, const PrivateDir& dir);

    // The full path of the system's own msiexec.exe: Windows: in the system folder
    // (GetSystemDirectoryW), never from the environment; Linux has none.
    virtual tl::expected<std::string, std::string> msiexec_path();

    // Removes the folder `dir` that make_private_dir made, with everything in it, once its lock
    // has been let go; the system's text when it cannot. Windows: as the clean-up removes an
    // update folder, whole or not at all and never through a link or junction.
    virtual tl::expected<void, std::string> remove_private_dir(const fs::path& dir);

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
