#include <fcntl.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/platform.hpp"

extern char** environ;

namespace velmorant::platform {
namespace {

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return fs::path(v);
}

// An open file descriptor, closed when dropped.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes it now; false when closing reports an error (after writing, a lost write).
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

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
    if (fd.get() < 0) return false;
    const bool ok = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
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
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != uid) return std::nullopt;
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return std::nullopt;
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

bool open_link(const std::string& link) {
    char prog[] = "xdg-open";
    char* argv[] = {prog, const_cast<char*>(link.c_str()), nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_private_file(const fs::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return fill_private_file(fd, bytes);
}

bool create_private_file(const fs::path& path, std::string_view bytes) {
    // With O_CREAT, O_EXCL fails on anything at the name and never follows a link there.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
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

std::optional<std::string> read_regular_file(const fs::path& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string os_error_text(std::uint32_t code) {
    char buf[256];
    const char* msg = strerror_r(static_cast<int>(code), buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

}  // namespace velmorant::platform
