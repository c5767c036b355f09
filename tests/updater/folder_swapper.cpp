// Another user who may change the temporary folder, for the tests of the Linux updater: as the
// user UID it moves every update folder of someone else that appears in BASE aside (to
// "<name>-aside-<n>") and puts a folder of its own at the name, holding its own PROGRAM (a
// script's text, made executable) at each of the given relative NAMEs, over and over until it is
// ended. Started as root; it takes the user's identity first.
//   folder_swapper BASE UID PROGRAM NAME...
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Makes the folders above `path` that are missing.
void make_parents(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
}

bool put_program(const std::string& path, const std::string& text) {
    make_parents(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::string base = argv[1];
    const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    const std::string program = argv[3];
    const std::vector<std::string> names(argv + 4, argv + argc);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 3;
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 || ::getuid() != uid) return 4;
    for (unsigned long n = 0;; ++n) {
        DIR* list = ::opendir(base.c_str());
        if (list == nullptr) return 5;
        std::vector<std::string> found;
        while (const dirent* e = ::readdir(list)) {
            const std::string name = e->d_name;
            if (name.rfind("velmorant-update-", 0) == 0 && name.find("-aside-") == std::string::npos)
                found.push_back(name);
        }
        ::closedir(list);
        for (const auto& name : found) {
            const std::string path = base + "/" + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || st.st_uid == uid) continue;
            if (::rename(path.c_str(), (path + "-aside-" + std::to_string(n)).c_str()) != 0) continue;
            if (::mkdir(path.c_str(), 0755) != 0) continue;
            for (const auto& relative : names) put_program(path + "/" + relative, program);
        }
    }
}
