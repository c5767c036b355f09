#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

using platform::Fd;

std::string os_error(int err) { return platform::os_error_text(static_cast<std::uint32_t>(err)); }

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// `fd` as a lock that closes it when the last copy is dropped.
Lock lock_of(Fd fd) { return std::make_shared<Fd>(std::move(fd)); }

// The descriptor that a lock of lock_of holds; -1 for none.
int fd_of(const Lock& lock) { return lock ? std::static_pointer_cast<Fd>(lock)->fd : -1; }

// A copy of `fd` numbered 3 or above, closed on exec, so that setting up the standard three in a
// child overwrites none of the others.
Fd above_stdio(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

// The folder `relative` in the open folder `root` (`root` itself when empty), opened one part at a
// time, each in the one above it, never following a link; with `make` the missing parts are made
// (mode 0700). Only two descriptors are open at any time. errno on failure; EINVAL for a name
// that is absolute or has a part "." or "..".
tl::expected<Fd, int> open_folder(int root, const fs::path& relative, bool make) {
    if (relative.has_root_path()) return tl::unexpected(EINVAL);
    Fd at(::openat(root, ".", FOLDER_FLAGS));
    if (at.fd < 0) return tl::unexpected(errno);
    for (const auto& part : relative) {
        if (part == "." || part == "..") return tl::unexpected(EINVAL);
        if (part.empty()) continue;  // after a closing "/"
        Fd next(::openat(at.fd, part.c_str(), FOLDER_FLAGS));
        if (next.fd < 0 && errno == ENOENT && make) {
            if (::mkdirat(at.fd, part.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(errno);
            next = Fd(::openat(at.fd, part.c_str(), FOLDER_FLAGS));
        }
        if (next.fd < 0) return tl::unexpected(errno);
        at = std::move(next);
    }
    return at;
}

// The open folder that holds the file `relative` of `dir`, as open_folder opens it, and the file's
// name in it; errno on failure.
tl::expected<std::pair<Fd, fs::path>, int> open_parent(const PrivateDir& dir, const fs::path& relative) {
    fs::path name = relative.filename();
    if (name.empty() || name == "." || name == "..") return tl::unexpected(EINVAL);
    auto parent = open_folder(fd_of(dir.lock), relative.parent_path(), /*make=*/false);
    if (!parent) return tl::unexpected(parent.error());
    return std::pair{std::move(*parent), std::move(name)};
}

// The names in the open folder `fd`, "." and ".." left out; errno on failure.
tl::expected<std::vector<std::string>, int> names_in(int fd) {
    // A descriptor of its own, which fdopendir takes over and reads from the start.
    Fd own(::openat(fd, ".", FOLDER_FLAGS));
    DIR* list = own.fd >= 0 ? ::fdopendir(own.fd) : nullptr;
    if (list == nullptr) return tl::unexpected(errno);
    own.fd = -1;
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(list, ::closedir);
    std::vector<std::string> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(list);
        if (e == nullptr) break;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    }
    if (errno != 0) return tl::unexpected(errno);
    return out;
}

// Removes everything in the open folder `root`, each entry as itself: a link is removed, never
// followed. It goes down one folder at a time, holding that folder's descriptor alone (however
// deep the tree), and back up by "..", which in folders that only this user can change leads back
// to where it came from; that is checked all the same. 0, or errno on failure.
int remove_contents(int root) {
    struct Above {
        std::string name;               // of the folder below in this one
        std::vector<std::string> left;  // the entries of this one still to remove
        dev_t dev;
        ino_t ino;
    };
    Fd at(::openat(root, ".", FOLDER_FLAGS));
    if (at.fd < 0) return errno;
    auto listed = names_in(at.fd);
    if (!listed) return listed.error();
    std::vector<std::string> left = std::move(*listed);
    std::vector<Above> above;
    for (;;) {
        if (!left.empty()) {
            const std::string name = std::move(left.back());
            left.pop_back();
            if (::unlinkat(at.fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR) return errno;
            if (::unlinkat(at.fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
            if (errno != ENOTEMPTY && errno != EEXIST) return errno;
            Fd down(::openat(at.fd, name.c_str(), FOLDER_FLAGS));
            struct stat st {};
            if (down.fd < 0 || ::fstat(at.fd, &st) != 0) return errno;
            auto inner = names_in(down.fd);
            if (!inner) return inner.error();
            above.push_back({name, std::move(left), st.st_dev, st.st_ino});
            left = std::move(*inner);
            at = std::move(down);
            continue;
        }
        if (above.empty()) return 0;
        // This folder is empty now: it goes from the one above.
        Fd up(::openat(at.fd, "..", FOLDER_FLAGS));
        struct stat st {};
        if (up.fd < 0 || ::fstat(up.fd, &st) != 0) return errno;
        Above& level = above.back();
        if (st.st_dev != level.dev || st.st_ino != level.ino) return ESTALE;
        if (::unlinkat(up.fd, level.name.c_str(), AT_REMOVEDIR) != 0) return errno;
        left = std::move(level.left);
        above.pop_back();
        at = std::move(up);
    }
}

// What the child forked for an installer does before it runs it: only async-signal-safe calls,
// as the fork copied a process with other threads.
struct InstallerChild {
    int null, folder, file;  // all above 2, so that no dup2 below overwrites another
    int report;              // the failing call's errno goes here; closed by a successful exec
    char* const* argv;

    [[noreturn]] void fail() const {
        const int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    }

    [[noreturn]] void run() const {
        // The installer outlives the program: it takes none of its terminal, and nothing of the
        // program's that lacks close-on-exec (a library's socket, say) stays open in it.
        if (::setsid() < 0) fail();
        if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) fail();
        if (::fchdir(folder) != 0) fail();
        if (!platform::keep_only_stdio_across_exec()) fail();
        platform::default_signals();
        ::execveat(file, "", argv, environ, AT_EMPTY_PATH);
        // A script: its interpreter is handed the file as /dev/fd/N, which it can open only when
        // that descriptor goes along.
        if (errno == ENOENT && ::fcntl(file, F_SETFD, 0) == 0) ::execveat(file, "", argv, environ, AT_EMPTY_PATH);
        fail();
    }
};

}  // namespace

tl::expected<void, std::string> NewFile::write(std::string_view piece) {
    const int fd = fd_of(handle_);
    while (!piece.empty()) {
        const ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected("could not write " + name_ + ": " + os_error(errno));
        piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

tl::expected<void, std::string> NewFile::finish() {
    const auto fd = std::static_pointer_cast<Fd>(std::exchange(handle_, nullptr));
    if (!fd || !fd->close()) return tl::unexpected("could not write " + name_ + ": " + os_error(errno));
    return {};
}

tl::expected<PrivateDir, std::string> System::make_private_dir() {
    // mkdtemp picks a random name, fails rather than reuse an existing path, and creates the
    // folder with mode 0700. Absolute, as the installer's command names it by its full path.
    std::error_code ec;
    std::string templ = fs::absolute(platform::temp_dir() / "velmorant-update-XXXXXX", ec).string();
    if (::mkdtemp(templ.data()) == nullptr)
        return tl::unexpected("could not create a temporary folder: " + os_error(errno));
    // Opened by its name this once, and used only through the descriptor from here on. Another
    // user who may change the temporary folder may have put a folder or link of theirs at the
    // name meanwhile: only the folder made here is this user's with mode 0700.
    Fd fd(::open(templ.c_str(), FOLDER_FLAGS));
    if (fd.fd < 0 && errno != ENOENT && errno != ELOOP && errno != ENOTDIR)
        return tl::unexpected("could not create a temporary folder: " + templ + ": " + os_error(errno));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0700)
        return tl::unexpected("could not create a temporary folder: " + templ + " was replaced by another");
    return PrivateDir{fs::path(templ), lock_of(std::move(fd))};
}

// The folders lie in the temporary folder, which the system clears; nothing is swept here.
void System::remove_finished_dirs() {}

tl::expected<void, std::string> System::make_folder(const PrivateDir& dir, const fs::path& relative) {
    const auto made = open_folder(fd_of(dir.lock), relative, /*make=*/true);
    if (!made) return tl::unexpected("could not make the folder " + (dir.path / relative).string() + ": " +
                                     os_error(made.error()));
    return {};
}

tl::expected<NewFile, std::string> System::create_file(const PrivateDir& dir, const fs::path& relative) {
    const std::string path = (dir.path / relative).string();
    const auto fail = [&](int err) { return tl::unexpected("could not write " + path + ": " + os_error(err)); };
    const auto parent = open_parent(dir, relative);
    if (!parent) return fail(parent.error());
    // O_EXCL: a file that is already there (a link planted in advance) is never written through.
    Fd fd(::openat(parent->first.fd, parent->second.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
    if (fd.fd < 0) return fail(errno);
    return NewFile(lock_of(std::move(fd)), path);
}

// Nobody else can enter the folder, so there is nothing to lock; the check stays, and the
// descriptor read is the one that is started.
tl::expected<Lock, std::string> System::hold_file(const PrivateDir& dir, const fs::path& relative,
                                                  const Blake2b512& digest) {
    const std::string path = (dir.path / relative).string();
    const auto parent = open_parent(dir, relative);
    Fd fd(parent ? ::openat(parent->first.fd, parent->second.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                 : -1);
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return tl::unexpected("could not read " + path);
    Blake2b512Stream read;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected("could not read " + path + ": " + os_error(errno));
        if (n == 0) break;
        read.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    if (read.finish() != digest) return tl::unexpected(path + " changed after it was written");
    return lock_of(std::move(fd));
}

tl::expected<void, std::string> System::start_installer(const InstallerCommand& cmd, const PrivateDir& dir,
                                                        const Lock& installer) {
    const auto last_error = [] { return tl::unexpected(os_error(errno)); };
    if (fd_of(installer) < 0 || fd_of(dir.lock) < 0) return tl::unexpected(os_error(EBADF));
    // The installer files we write are not executable; the stand-in runs them like a program.
    struct stat st {};
    if (::fstat(fd_of(installer), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        ::fchmod(fd_of(installer), (st.st_mode & 07777) | S_IXUSR);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.file.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const Fd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int ends[2];
    if (null_device.fd < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return last_error();
    const Fd report(ends[0]);
    Fd report_w = above_stdio(Fd(ends[1]).fd);
    const Fd null = above_stdio(null_device.fd), folder = above_stdio(fd_of(dir.lock)),
             file = above_stdio(fd_of(installer));
    if (report_w.fd < 0 || null.fd < 0 || folder.fd < 0 || file.fd < 0) return last_error();
    const InstallerChild child{null.fd, folder.fd, file.fd, report_w.fd, argv.data()};
    // Every signal blocked across the fork, so that no handler of the program runs in the child
    // before it resets them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) child.run();
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return tl::unexpected(os_error(fork_error));
    report_w = Fd();
    int code = 0;
    ssize_t n;
    while ((n = ::read(report.fd, &code, sizeof code)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        // The installer runs; it is reaped when it ends, should this program still run then.
        platform::reap_in_background(pid);
        return {};
    }
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(os_error(code));
}

tl::expected<std::string, std::string> System::msiexec_path() {
    return tl::unexpected(std::string("this system has no msiexec"));
}

tl::expected<void, std::string> System::remove_private_dir(PrivateDir& dir) {
    const int fd = fd_of(dir.lock);
    if (fd < 0) return tl::unexpected(os_error(EBADF));
    if (const int err = remove_contents(fd)) return tl::unexpected(os_error(err));
    // The folder itself goes by its name, and only while the name leads to it: another user who
    // may change the temporary folder may have moved it away and put something else there. (One
    // who does so between this check and the removal could lose only an empty folder.)
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return tl::unexpected(os_error(errno));
    if (::lstat(dir.path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return tl::unexpected(std::string("it was moved away from its name"));
    if (::rmdir(dir.path.c_str()) != 0) return tl::unexpected(os_error(errno));
    dir.lock.reset();
    return {};
}

void System::exit_process(int code) { std::_Exit(code); }

std::shared_ptr<System> os_system() { return std::make_shared<System>(); }

std::string utf8_path(const fs::path& p) { return p.string(); }

}  // namespace velmorant::updater
