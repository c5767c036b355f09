#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.hpp"
#include "updater/system.hpp"

extern char** environ;

namespace velmorant::updater {
namespace {

std::string os_error(int err) { return platform::os_error_text(static_cast<std::uint32_t>(err)); }

}  // namespace

tl::expected<PrivateDir, std::string> System::make_private_dir() {
    // mkdtemp picks a random name, fails rather than reuse an existing path, and creates the
    // folder with mode 0700.
    std::string templ = (platform::temp_dir() / "velmorant-update-XXXXXX").string();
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
    const auto bytes = platform::read_regular_file(path);
    if (!bytes) return tl::unexpected("could not read " + path.string());
    if (blake2b_512(*bytes) != digest) return tl::unexpected(path.string() + " changed after it was written");
    return Lock();
}

tl::expected<void, std::string> System::start_installer(const InstallerCommand& cmd, const PrivateDir&) {
    // The installer files we write are not executable; the stand-in runs them like a program.
    struct stat st {};
    if (::stat(cmd.file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        ::chmod(cmd.file.c_str(), st.st_mode | S_IXUSR);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.file.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, cmd.file.c_str(), nullptr, nullptr, argv.data(), environ);
    if (err != 0) return tl::unexpected(os_error(err));
    return {};
}

std::optional<std::string> System::system_root() {
    const char* v = std::getenv("SYSTEMROOT");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void System::exit_process(int code) { std::_Exit(code); }

std::shared_ptr<System> os_system() { return std::make_shared<System>(); }

std::string utf8_path(const fs::path& p) { return p.string(); }

}  // namespace velmorant::updater
