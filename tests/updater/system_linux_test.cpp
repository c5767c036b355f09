// The Linux updater with a temporary folder that another user may change (theirs, writable by
// all, not sticky): while that user, in a program of their own, moves each update folder aside
// and puts a folder of theirs with their own installer at its name, over and over, the installer
// that runs is the checked one, in its own folder, or none runs; and a refused install's removal
// takes nothing of theirs. Also that no name given to the System leads out of the folder.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/scripted_transport.hpp"
#include "support/support.hpp"
#include "updater/make_zip.hpp"
#include "updater/recording_system.hpp"
#include "updater/updater.hpp"

extern char** environ;

namespace velmorant::updater {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSystem;

constexpr uid_t OTHER_USER = 65534;
const fs::path SWAPPER = VELMORANT_FOLDER_SWAPPER;
const std::string ENDPOINT = "https://updates.velmorant.example/app/desktop.json";
const fs::path INSTALLER = fs::path("bin") / "setup.exe";  // in the archive, and in the other user's folder

// The environment variable `name` set to `value` for as long as this lives.
class EnvironmentChange {
public:
    EnvironmentChange(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentChange() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    EnvironmentChange(const EnvironmentChange&) = delete;
    EnvironmentChange& operator=(const EnvironmentChange&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The owner of what is at `p` (not followed); nullopt when nothing is there.
std::optional<uid_t> owner_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

class SwappedUpdateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        ASSERT_EQ(::mkdir(shared_.c_str(), 0777), 0);
        ASSERT_EQ(::chown(shared_.c_str(), OTHER_USER, OTHER_USER), 0);
        ASSERT_EQ(::chmod(shared_.c_str(), 0777), 0);
        // The other user's installer notes that it ran where only root could have run it.
        const std::string theirs = "#!/bin/sh\necho ran >> '" + (notes_.path() / "other-ran").string() + "'\n";
        std::vector<std::string> args = {SWAPPER.string(), shared_.string(), std::to_string(OTHER_USER), theirs,
                                         INSTALLER.generic_string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&swapper_, SWAPPER.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }

    void TearDown() override {
        if (swapper_ > 0) {
            ::kill(swapper_, SIGKILL);
            int status = 0;
            ::waitpid(swapper_, &status, 0);
            // Ended by the test, not on its own (a failed start as the other user).
            EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper ended with " << WEXITSTATUS(status);
        }
        EXPECT_FALSE(fs::exists(notes_.path() / "other-ran"));
    }

    // The update an install starts from; its package is given to install() directly.
    Update update(const std::shared_ptr<RecordingSystem>& sys) const {
        auto transport = std::make_shared<api::test::ScriptedTransport>();
        transport->fallback = [](const api::TransportRequest&) {
            return api::test::answer(200, R"({"version":"0.1.4","url":"https://u.example/p.zip","signature":"s"})");
        };
        UpdaterOptions o;
        o.endpoint = ENDPOINT;
        o.transport = transport;
        o.system = sys;
        return **Updater::create(std::move(o))->check();
    }

    // A package whose installer notes, one a line, whether it runs in the folder it was unpacked
    // into (its name may lead elsewhere by then), with files enough before it that the other user
    // may move the folder while they are unpacked.
    std::string package() const {
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i = 0; i < 200; ++i) entries.push_back({"docs/" + std::to_string(i) + ".txt", "read me"});
        const std::string note = (notes_.path() / "checked-ran").string();
        const std::string check = "{ [ -f docs/199.txt ] && echo unpacked || echo elsewhere; }";
        entries.push_back({INSTALLER.generic_string(), "#!/bin/sh\n" + check + " >> '" + note + "'\n"});
        return testing::make_zip(entries);
    }

    // A System whose installer start waits, when `wait_for_swap`, until the other user has put a
    // folder of theirs at the update folder's name.
    static std::shared_ptr<RecordingSystem> system(bool wait_for_swap) {
        auto sys = std::make_shared<RecordingSystem>();
        if (wait_for_swap)
            sys->on_start = [s = sys.get()](const InstallerCommand&) {
                const fs::path dir = s->dirs().at(0);
                EXPECT_TRUE(testing::eventually([&] { return owner_of(dir) == OTHER_USER; })) << "not swapped";
            };
        return sys;
    }

    // The lines that the checked installer noted so far.
    std::vector<std::string> checked_runs() const {
        std::vector<std::string> lines;
        std::istringstream in(testing::read_file(notes_.path() / "checked-ran"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    const testing::TempDir base_, notes_;
    const fs::path shared_ = base_.path() / "shared";
    pid_t swapper_ = -1;
};

// The swap comes between the check of the installer and its start (the hook waits for it), or
// anywhere it happens to fall.
TEST_F(SwappedUpdateFolder, OnlyTheCheckedInstallerRuns) {
    const std::string bytes = package();
    std::size_t started = 0;
    for (const bool wait_for_swap : {true, false, true, false, true, false}) {
        SCOPED_TRACE(wait_for_swap ? "swapped before the start" : "swapped when it falls");
        const auto sys = system(wait_for_swap);
        sys->real_start = true;
        const Update up = update(sys);
        InstallResult r;
        {
            const EnvironmentChange tmpdir("TMPDIR", shared_.string());
            r = up.install(bytes);
        }
        if (!r) {
            // The other user put a folder at the name before it was opened: nothing was started.
            EXPECT_NE(r.error().find(" was replaced by another"), std::string::npos) << r.error();
            EXPECT_TRUE(sys->starts().empty());
            continue;
        }
        ++started;
        EXPECT_EQ(sys->exits(), std::vector<int>{0});
        ASSERT_TRUE(testing::eventually([&] { return checked_runs().size() == started; }))
            << "the checked installer never ran";
        // In the folder that was unpacked, wherever the other user moved it.
        EXPECT_EQ(checked_runs().back(), "unpacked");
    }
    EXPECT_GT(started, 0u);
}

// A refused install removes what it wrote through its own folder, wherever that was moved, and
// never what the other user put at its name.
TEST_F(SwappedUpdateFolder, RemovalTakesNothingOfTheOtherUsers) {
    const std::string bytes = package();
    for (const bool wait_for_swap : {true, false, true, false}) {
        SCOPED_TRACE(wait_for_swap ? "swapped before the start" : "swapped when it falls");
        const auto sys = system(wait_for_swap);
        sys->start_error = "no start";
        const Update up = update(sys);
        InstallResult r;
        {
            const EnvironmentChange tmpdir("TMPDIR", shared_.string());
            r = up.install(bytes);
        }
        ASSERT_FALSE(r);
        if (sys->starts().empty()) continue;  // refused before anything was written
        // A swap that falls anywhere may also come during the removal.
        if (wait_for_swap)
            EXPECT_EQ(r.error(), "no start (the temporary folder " + sys->dirs().at(0).string() +
                                     " could not be removed: it was moved away from its name)");
        else
            EXPECT_EQ(r.error().rfind("no start", 0), 0u) << r.error();
    }
    // Every folder of the other user keeps their installer; every one of root's (moved aside)
    // was emptied.
    std::size_t theirs = 0, ours = 0;
    for (const auto& entry : fs::directory_iterator(shared_)) {
        if (owner_of(entry.path()) == OTHER_USER) {
            ++theirs;
            EXPECT_TRUE(fs::is_regular_file(entry.path() / INSTALLER)) << entry.path();
        } else {
            ++ours;
            EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path();
        }
    }
    EXPECT_GT(theirs, 0u);
    EXPECT_GT(ours, 0u);
}

// Every name is reached part by part from the folder's descriptor: a link in the folder is never
// followed, to make, write, hold or remove anything, and no name leads out of the folder.
TEST(UpdaterSystemOnLinux, NoNameLeadsOutOfTheFolder) {
    const testing::TempDir outside;
    ASSERT_TRUE(testing::write_test_file(outside.path() / "theirs.exe", "MZ"));
    System sys;
    auto dir = sys.make_private_dir();
    ASSERT_TRUE(dir) << dir.error();
    fs::create_directory_symlink(outside.path(), dir->path / "folder-link");
    fs::create_symlink(outside.path() / "theirs.exe", dir->path / "file-link");
    for (const char* name : {"folder-link/new", "folder-link", "../new", "a/../../new", "/tmp/new", "."})
        EXPECT_FALSE(sys.make_folder(*dir, name)) << name;
    for (const char* name : {"folder-link/new.exe", "file-link", "../new.exe", "a/../new.exe", "/tmp/new.exe", "a/"})
        EXPECT_FALSE(sys.create_file(*dir, name)) << name;
    for (const char* name : {"folder-link/theirs.exe", "file-link"})
        EXPECT_FALSE(sys.hold_file(*dir, name, blake2b_512("MZ"))) << name;
    EXPECT_EQ(testing::files_in(outside.path()), std::vector<std::string>{"theirs.exe"});

    // Made part by part, and removed with the links themselves, not what they lead to.
    ASSERT_TRUE(sys.make_folder(*dir, "a/b/c"));
    ASSERT_TRUE(testing::put_file(sys, *dir, "a/b/c/setup.exe", "MZ"));
    EXPECT_TRUE(sys.hold_file(*dir, "a/b/c/setup.exe", blake2b_512("MZ")));
    EXPECT_TRUE(sys.remove_private_dir(*dir));
    EXPECT_FALSE(fs::exists(dir->path));
    EXPECT_EQ(testing::read_file(outside.path() / "theirs.exe"), "MZ");
}

}  // namespace
}  // namespace velmorant::updater
