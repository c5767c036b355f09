#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fd_linux.hpp"
#include "platform/platform.hpp"
#include "updater/system.hpp"

extern char** environ;

namespace velmorant::updater {
namespace {

std::string os_error(int err) { return platform::os_error_text(static_cast<std::uint32_t>(err)); }

}  // namespace

tl::expected<PrivateDir, std::string> System::make_private_dir() {
    // mkdtemp picks a random name, fails rather than reuse an existing path, and creates the
    // folder with mode 0700. Absolute, as the installer is started by its full path.
    std::error_code ec;
    std::string templ = fs::absolute(platform::temp_dir() / "velmorant-update-XXXXXX", ec).string();
    if (::mkdtemp(templ.data()) == nullptr)
        return tl::unexpected("could not create a temporary folder: " + os_error(errno));
    return PrivateDir{fs::path(templ), nullptr};
}

// The folders lie in the temporary folder, which the system clears; nothing is swept here.
void System::remove_finished_dirs() {}

tl::expected<void, std::string> System::write_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL: a file that is already there (a link planted in advance) is never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return tl::unexpected("could not write " + path.string() + ": " + os_error(errno));
    ::close(fd);
    if (!platform::write_private_file(path, bytes)) return tl::unexpected("could not write " + path.string());
    return {};
}

// Nobody else can enter the folder, so there is nothing to lock; the check stays.
tl::expected<Lock, std::string> System::hold_file(const fs::path& path, const Blake2b512& digest) {
    const platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return tl::unexpected("could not read " + path.string());
    Blake2b512Stream read;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected("could not read " + path.string() + ": " + os_error(errno));
        if (n == 0) break;
        read.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    if (read.finish() != digest) return tl::unexpected(path.string() + " changed after it was written");
    return Lock();
}

tl::expected<void, std::string> System::start_installer(const InstallerCommand& cmd, const PrivateDir& dir) {
    // The installer files we write are not executable; the stand-in runs them like a program.
    struct stat st {};
    if (::stat(cmd.file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        ::chmod(cmd.file.c_str(), st.st_mode | S_IXUSR);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.file.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The installer outlives the program: it takes none of its terminal, and a descriptor of the
    // program without close-on-exec (a library's socket, say) stays behind.
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!dir.path.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.path.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: the file is run by its path, never looked for in PATH.
    const int err = ::posix_spawn(&pid, cmd.file.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) return tl::unexpected(os_error(err));
    return {};
}

tl::expected<std::string, std::string> System::msiexec_path() {
    return tl::unexpected(std::string("this system has no msiexec"));
}

tl::expected<void, std::string> System::remove_private_dir(const fs::path& dir) {
    // The folder is open to this user alone; links in it are removed, never followed.
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return tl::unexpected(os_error(ec.value()));
    return {};
}

void System::exit_process(int code) { std::_Exit(code); }

std::shared_ptr<System> os_system() { return std::make_shared<System>(); }

std::string utf8_path(const fs::path& p) { return p.string(); }

}  // namespace velmorant::updater
