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

std::optional<std::string> read_small_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// The user's key for protecting secrets, kept outside the data folder (mode 0600) so that a
// copy of the data folder alone does not reveal them. Made on first use.
std::optional<std::string> load_user_key() {
    if (sodium_init() < 0) return std::nullopt;
    const auto base = env_path("XDG_CONFIG_HOME").value_or(env_path("HOME").value_or(temp_dir()) / ".config");
    const fs::path dir = base / "velmorant";
    const fs::path file = dir / "secret.key";
    if (auto key = read_small_file(file)) {
        if (key->size() == crypto_secretbox_KEYBYTES) return key;
        return std::nullopt;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string key(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(key.data(), key.size());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Another thread or process made it first: use theirs.
        if (errno == EEXIST) return read_small_file(file);
        return std::nullopt;
    }
    const bool ok = write_all(fd, key) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return key;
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

bool replace_file(const fs::path& source, const fs::path& target) {
    return std::rename(source.c_str(), target.c_str()) == 0;
}

std::string os_error_text(std::uint32_t code) {
    char buf[256];
    const char* msg = strerror_r(static_cast<int>(code), buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

}  // namespace velmorant::platform
