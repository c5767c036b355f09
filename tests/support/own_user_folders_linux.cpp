// Linked into every test program on Linux: the program gets a fresh home and XDG folders of its
// own, made before main (so before GLib, GTK, WebKit, Mesa, fontconfig or the token protection's
// key file first look for them) and removed when it ends. No test program then writes to the
// user's folders, shares them with another running at the same time, or finds what an earlier
// run left there. A test that sets one of these variables itself still may.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace {

class OwnUserFolders {
public:
    OwnUserFolders() {
        std::random_device rd;
        std::error_code ec;
        root_ = std::filesystem::temp_directory_path(ec) / ("velmorant-user-" + std::to_string(rd()) + std::to_string(rd()));
        const std::pair<const char*, const char*> folders[] = {
            {"HOME", "home"},     {"XDG_CACHE_HOME", "cache"}, {"XDG_DATA_HOME", "data"},
            {"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "runtime"}};
        for (const auto& [name, sub] : folders) {
            const auto dir = root_ / sub;
            std::filesystem::create_directories(dir, ec);
            // The runtime folder must be the user's alone; the others are so too.
            ::chmod(dir.c_str(), 0700);
            ::setenv(name, dir.c_str(), 1);
        }
    }
    ~OwnUserFolders() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    OwnUserFolders(const OwnUserFolders&) = delete;
    OwnUserFolders& operator=(const OwnUserFolders&) = delete;

private:
    std::filesystem::path root_;
};

const OwnUserFolders own_user_folders;

}  // namespace
