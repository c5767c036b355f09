#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/fd_linux.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace velmorant::platform {
namespace {

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return fs::path(v);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Gives the open file `fd` the owner-only mode (the umask may have narrowed it), writes `bytes`,
// flushes them to the disk and closes it. True when all of it worked.
bool fill_private_file(Fd& fd, std::string_view bytes) {
    if (fd.fd < 0) return false;
    const bool ok = ::fchmod(fd.fd, 0600) == 0 && write_all(fd.fd, bytes) && ::fsync(fd.fd) == 0;
    return fd.close() && ok;
}

std::optional<fs::path> config_home() {
    if (auto d = env_path("XDG_CONFIG_HOME")) return d;
    if (auto h = env_path("HOME")) return *h / ".config";
    if (auto t = private_temp_dir()) return *t / ".config";
    return std::nullopt;
}

// The user's key for protecting secrets, kept outside the data folder (mode 0600) so that a
// copy of the data folder alone does not reveal them. Made when missing or unusable.
std::optional<std::string> load_user_key() {
    if (sodium_init() < 0) return std::nullopt;
    const auto base = config_home();
    if (!base) return std::nullopt;
    const fs::path dir = *base / "velmorant";
    const fs::path file = dir / "secret.key";
    const auto usable = [](const std::optional<std::string>& k) { return k && k->size() == crypto_secretbox_KEYBYTES; };
    auto key = read_regular_file(file);
    if (usable(key)) return key;
    // Missing, or unusable (cut short or left empty by a failed write, or no regular file): a
    // new key takes its place. Secrets protected with the old one can no longer be read, and
    // their readers treat them as missing.
    std::error_code ec;
    const bool missing = fs::symlink_status(file, ec).type() == fs::file_type::not_found;
    fs::create_directories(dir, ec);
    std::string fresh(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(fresh.data(), fresh.size());
    // A missing key is only added, never replaced, so that of two programs making one at once
    // both end up with the first; either way the key in use is the one in the file now.
    write_file_atomically(file, fresh, /*replace=*/!missing);
    key = read_regular_file(file);
    if (usable(key)) return key;
    return std::nullopt;
}

// The key once it has been read or made; failures are tried again next time.
std::optional<std::string> user_key() {
    static std::mutex m;
    static std::optional<std::string> key;
    std::lock_guard lock(m);
    if (!key) key = load_user_key();
    return key;
}

}  // namespace

std::optional<fs::path> local_app_data_dir() {
    if (auto d = env_path("XDG_DATA_HOME")) return d;
    if (auto h = env_path("HOME")) return *h / ".local" / "share";
    return std::nullopt;
}

fs::path temp_dir() { return env_path("TMPDIR").value_or("/tmp"); }

std::optional<fs::path> private_temp_dir() {
    const uid_t uid = ::geteuid();
    const fs::path dir = temp_dir() / ("velmorant-" + std::to_string(uid));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // The name can be guessed, so another user may have made it first or put a link there.
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || st.st_uid != uid) return std::nullopt;
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.fd, 0700) != 0) return std::nullopt;
    return dir;
}

std::optional<fs::path> program_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

bool random_bytes(void* out, std::size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        const ssize_t n = ::getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> protect_for_user(std::string_view secret) {
    const auto key = user_key();
    if (!key) return std::nullopt;
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nonce,
                          reinterpret_cast<const unsigned char*>(key->data()));
    return out;
}

std::optional<std::string> unprotect_for_user(std::string_view data) {
    if (data.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    const auto key = user_key();
    if (!key) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(data.data());
    const auto* box = nonce + crypto_secretbox_NONCEBYTES;
    const size_t box_len = data.size() - crypto_secretbox_NONCEBYTES;
    std::string out(box_len - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), box, box_len, nonce,
                                   reinterpret_cast<const unsigned char*>(key->data())) != 0)
        return std::nullopt;
    return out;
}

bool is_elevated() { return ::geteuid() == 0; }

std::optional<std::string> computer_name() {
    char buf[HOST_NAME_MAX + 1];
    if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
    buf[HOST_NAME_MAX] = '\0';
    return std::string(buf);
}

// ---- the link opener

namespace {

constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";

// The variables of the desktop session that the user's opener takes over from the program's
// environment as they are: the display the program's window is on, and the user's language.
constexpr const char* SESSION_VARS[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP", "LANG"};

// The user in whose session links open.
struct SessionUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
};

// A user or group id as the elevation tools write it: decimal digits only, and not the value
// that means "no id".
std::optional<std::uint32_t> parse_id(const char* text) {
    if (text == nullptr) return std::nullopt;
    const char* end = text + std::strlen(text);
    std::uint32_t v = 0;
    const auto [at, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || at != end || text == end || v == static_cast<std::uint32_t>(-1)) return std::nullopt;
    return v;
}

// The desktop user who elevated this program: when it runs as root, the user who started pkexec
// (PKEXEC_UID) or sudo (SUDO_UID, SUDO_GID). Nullopt when the program was not elevated from
// another user's session; an error when the variables are there but name no user of this system.
tl::expected<std::optional<SessionUser>, std::string> elevating_user() {
    if (::geteuid() != 0) return std::nullopt;
    const char* pkexec_uid = std::getenv("PKEXEC_UID");
    const char* uid_text = pkexec_uid != nullptr ? pkexec_uid : std::getenv("SUDO_UID");
    if (uid_text == nullptr) return std::nullopt;
    const auto uid = parse_id(uid_text);
    if (!uid) return tl::unexpected(std::string("the elevating user's id is not a number"));
    // Root elevating itself: root's own session.
    if (*uid == 0) return std::nullopt;

    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
    if (rc != 0 || found == nullptr) return tl::unexpected(std::string("the elevating user is unknown"));
    SessionUser u{*uid, pw.pw_gid, {}, pw.pw_name, pw.pw_dir};
    if (pkexec_uid == nullptr) {
        if (const char* gid_text = std::getenv("SUDO_GID")) {
            const auto gid = parse_id(gid_text);
            if (!gid) return tl::unexpected(std::string("the elevating user's group is not a number"));
            u.gid = *gid;
        }
    }
    u.groups.resize(16);
    for (;;) {
        int n = static_cast<int>(u.groups.size());
        if (::getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &n) >= 0) {
            u.groups.resize(static_cast<std::size_t>(n));
            break;
        }
        u.groups.resize(std::max(static_cast<std::size_t>(n), u.groups.size() * 2));
    }
    return u;
}

// Whether `p` is a folder that belongs to `uid`.
bool is_dir_of(const std::string& p, uid_t uid) {
    struct stat st{};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// The environment of an opener run as `u`: who the user is, `path`, the session variables the
// program has, and the user's own runtime folder and session bus, never root's. The runtime
// folder is the inherited one when it is the user's (the environment came from their session),
// else the system's /run/user/<uid> when that exists.
std::vector<std::string> session_env(const SessionUser& u, const std::string& path) {
    std::vector<std::string> env{"HOME=" + u.home, "USER=" + u.name, "LOGNAME=" + u.name, "PATH=" + path};
    for (const char* name : SESSION_VARS)
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    const char* inherited = std::getenv("XDG_RUNTIME_DIR");
    const bool theirs = inherited != nullptr && is_dir_of(inherited, u.uid);
    const std::string runtime = theirs ? inherited : "/run/user/" + std::to_string(u.uid);
    if (!is_dir_of(runtime, u.uid)) return env;
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    struct stat st{};
    if (theirs && bus != nullptr)
        env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    else if (::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    return env;
}

// `program` itself when it names a folder, else the first executable file of that name in the
// folders of `path`.
std::optional<std::string> find_program(const std::string& program, const std::string& path) {
    if (program.find('/') != std::string::npos) return program;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t colon = std::min(path.find(':', at), path.size());
        const std::string dir = path.substr(at, colon - at);
        at = colon + 1;
        if (dir.empty()) continue;
        const std::string file = dir + "/" + program;
        struct stat st{};
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return file;
    }
    return std::nullopt;
}

// Starts `file` with `argv` and `envp`, holding none of the program's descriptors; as `user`
// when given (groups, group, then user, all or nothing, and the user's home as working folder).
// Still with the program's identity, it leaves the program's session, so that it has no
// controlling terminal, and takes the null device as its standard input, output and error: a
// handler started from a root shell can then neither read that terminal nor type into it. It
// is not started when the null device cannot be opened. The process id, or -1 when none was
// started.
pid_t start_opener(const std::string& file, char* const argv[], char* const envp[], const SessionUser* user) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The child of a threaded program: only calls that are safe after fork from here on.
    if (::setsid() < 0) ::_exit(127);
    // Output and error too: a terminal open for writing can also be read. Opened without
    // close-on-exec, so that it stays usable when it is itself one of the three (the program
    // had closed that one); a further descriptor of it goes with the rest below.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    for (int fd = 0; fd <= 2; ++fd)
        if (fd != null && ::dup2(null, fd) < 0) ::_exit(127);
    if (!keep_only_stdio_across_exec()) ::_exit(127);
    if (user != nullptr) {
        if (::setgroups(user->groups.size(), user->groups.data()) != 0 || ::setgid(user->gid) != 0 ||
            ::setuid(user->uid) != 0)
            ::_exit(127);
        if (::chdir(user->home.c_str()) != 0 && ::chdir("/") != 0) ::_exit(127);
    }
    ::execve(file.c_str(), argv, envp);
    ::_exit(127);
}

// The wait status of `pid` once it has ended, waiting at most `limit`; nullopt when it is still
// running then, and it is then reaped in the background so that it does not stay a zombie.
std::optional<int> wait_at_most(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= end) {
            reap_in_background(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

bool keep_only_stdio_across_exec() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
    return mark_listed_descriptors_cloexec(3);
}

void default_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool mark_listed_descriptors_cloexec(int first) {
    // getdents64 on a descriptor of the list rather than opendir, which allocates.
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(dirent64) char buf[4096];
    bool ok = true;
    ssize_t n;
    while ((n = ::getdents64(dir, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            at += e->d_reclen;
            int fd = 0;
            const char* c = e->d_name;
            for (; *c >= '0' && *c <= '9' && fd < INT_MAX / 10; ++c) fd = fd * 10 + (*c - '0');
            if (*c != '\0' || c == e->d_name || fd < first || fd == dir) continue;  // "." and ".."
            if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) ok = false;
        }
    }
    ::close(dir);
    return ok && n == 0;
}

void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool LinkOpener::open(const std::string& link) const {
    const auto user = elevating_user();
    if (!user) return false;
    const char* inherited_path = std::getenv("PATH");
    const std::string path = inherited_path != nullptr && *inherited_path != '\0' ? inherited_path : DEFAULT_PATH;
    const auto file = find_program(program, path);
    if (!file) return false;

    std::vector<std::string> env;
    std::vector<char*> envp;
    if (*user) {
        env = session_env(**user, path);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    std::string name = program;
    char* argv[] = {name.data(), const_cast<char*>(link.c_str()), nullptr};
    const pid_t pid = start_opener(*file, argv, *user ? envp.data() : environ, *user ? &**user : nullptr);
    if (pid < 0) return false;
    const auto status = wait_at_most(pid, wait);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool write_private_file(const fs::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return fill_private_file(fd, bytes);
}

bool create_private_file(const fs::path& path, std::string_view bytes) {
    // With O_CREAT, O_EXCL fails on anything at the name and never follows a link there.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return false;
    if (fill_private_file(fd, bytes)) return true;
    ::unlink(path.c_str());
    return false;
}

bool move_file(const fs::path& source, const fs::path& target, bool replace) {
    if (replace) return std::rename(source.c_str(), target.c_str()) == 0;
    // A second name for the file appears only where none was; then the first name goes.
    if (::link(source.c_str(), target.c_str()) != 0) return false;
    ::unlink(source.c_str());
    return true;
}

void remove_own_files(const fs::path& dir, const std::function<bool(std::string_view)>& pick,
                      std::chrono::seconds age) {
    const std::unique_ptr<DIR, int (*)(DIR*)> list(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
    if (!list) return;
    const int at = ::dirfd(list.get());
    const uid_t me = ::geteuid();
    const std::time_t changed_by = std::time(nullptr) - age.count();
    while (const dirent* e = ::readdir(list.get())) {
        if (!pick(e->d_name)) continue;
        struct stat st {};
        if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == me &&
            st.st_mtime <= changed_by)
            ::unlinkat(at, e->d_name, 0);
    }
}

std::optional<std::string> read_regular_file(const fs::path& path, Links links, std::uint64_t max_bytes) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0)));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
    std::string out;
    // Within a bound, held in one piece from the start (it may still change while it is read).
    if (max_bytes != UINT64_MAX) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return std::nullopt;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string os_error_text(std::uint32_t code) {
    char buf[256];
    const char* msg = strerror_r(static_cast<int>(code), buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

}  // namespace velmorant::platform
