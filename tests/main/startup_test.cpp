/*
 * Starts the program through a headless shell with its real setup hook, command handler and
 * run-event handler, and checks where its data folder ends up and what it saves there. Folders
 * points XDG_DATA_HOME and TMPDIR into a temporary directory and NoHome removes HOME, so each test
 * decides where the folder lookup lands; both are declared before the shell, so they last until
 * after it is gone. start waits for setup by making one command call and then takes the AppState
 * out of the shell. The cases cover a first start, the fallback to a per-user temporary folder, a
 * symlink planted there, a file blocking the data folder, and the exit event.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "main/cfg.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"
#include "support/support.hpp"

namespace velmorant::core {
namespace {

using testing::ShellRunner;
using testing::TempDir;

// Points the system's folder lookups at a temporary place for the length of a test.
class Folders {
public:
    // Only the temporary folder is created here; the data folder is left for the program to make,
    // which the first test checks.
    Folders() {
        setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
        setenv("TMPDIR", (root.path() / "tmp").c_str(), 1);
        std::filesystem::create_directories(root.path() / "tmp");
    }
    // Both variables are unset rather than given back their earlier values.
    ~Folders() {
        unsetenv("XDG_DATA_HOME");
        unsetenv("TMPDIR");
    }
    TempDir root;
};

// Returns null when the shell holds no AppState, which callers check with ASSERT_TRUE.
std::shared_ptr<AppState> start(ShellRunner& shell) {
    // Any command round trip proves that the setup hook has finished.
    shell.call("pay_done");
    return shell.shell().try_state<AppState>();
}

TEST(Startup, WithNoStateFileTheFolderAndFileAreMadeBeforeTheFirstCommand) {
    Folders folders;
    ShellRunner shell{shell::Handlers{[](shell::App& a) { init_app_state(a); }, invoke_handler, on_run_event}};
    const auto app = start(shell);
    ASSERT_TRUE(app);
    const auto dir = folders.root.path() / "data" / "Velmorant";
    EXPECT_EQ(app->data_dir, dir);
    // The saved file is read whole and parsed; it must match the config in memory: mode split,
    // only the built-in server, no token.
    const auto saved = parse_cfg([&] {
        std::ifstream in(dir / "state.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, app->cfg.get());
    EXPECT_EQ(saved->mode, "split");
    EXPECT_EQ(saved->servers.entries(), std::vector<json>{builtin_server()});
    EXPECT_FALSE(saved->token);
    EXPECT_EQ(app->me.get(), json(nullptr));
    EXPECT_EQ(app->device.get(), json(nullptr));
    EXPECT_EQ(app->vpn.with([](VpnState& v) { return v.st; }), "off");
    EXPECT_FALSE(app->exe_dir.empty());
    EXPECT_EQ(app->res_dir, app->exe_dir);  // the headless shell reports no resource folder
}

// Takes HOME away for the length of a test, so that no local application-data folder is known.
class NoHome {
public:
    NoHome() {
        // XDG_DATA_HOME is cleared too, so neither variable can name a data folder; HOME is saved
        // only if it was set and put back only then.
        unsetenv("XDG_DATA_HOME");
        if (const char* home = std::getenv("HOME")) saved_ = home;
        unsetenv("HOME");
    }
    ~NoHome() {
        if (saved_) setenv("HOME", saved_->c_str(), 1);
    }

private:
    std::optional<std::string> saved_;
};

// With neither variable set, data goes to TMPDIR/velmorant-<euid>/Velmorant, and the per-user
// folder must be owner-only, mode 0700.
TEST(Startup, WithoutLocalApplicationDataAFolderOfTheUsersOwnInTheTemporaryFolderIsUsed) {
    Folders folders;
    NoHome no_home;
    ShellRunner shell{shell::Handlers{[](shell::App& a) { init_app_state(a); }, invoke_handler, on_run_event}};
    const auto app = start(shell);
    const auto mine = folders.root.path() / "tmp" / ("velmorant-" + std::to_string(::geteuid()));
    EXPECT_EQ(app->data_dir, mine / "Velmorant");
    EXPECT_EQ(std::filesystem::status(mine).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(app->data_dir / "state.json"));
}

// A symlink at the per-user name is refused: data_dir stays empty and the config lives only in
// memory, so set_mode writes nothing into the link's target and no state.json into the working
// directory.
TEST(Startup, ALinkPlantedAtTheTemporaryFolderOfTheUserMeansNoDataFolder) {
    Folders folders;
    NoHome no_home;
    const auto elsewhere = folders.root.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere,
                                              folders.root.path() / "tmp" / ("velmorant-" + std::to_string(::geteuid())));
    // Noted first, so a state.json already in the working directory does not fail the test.
    const bool in_cwd_before = std::filesystem::exists("state.json");
    ShellRunner shell{shell::Handlers{[](shell::App& a) { init_app_state(a); }, invoke_handler, on_run_event}};
    const auto app = start(shell);
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->data_dir.empty());
    EXPECT_EQ(app->cfg.get().mode, "split");
    shell.call("set_mode", {{"mode", "full"}});
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(std::filesystem::exists("state.json"), in_cwd_before);
}

// A plain file at data/Velmorant keeps the folder from being made; startup still ends with the
// default config and commands still answer.
TEST(Startup, AFileInThePlaceOfTheDataFolderOnlyMeansNothingIsSaved) {
    Folders folders;
    std::filesystem::create_directories(folders.root.path() / "data");
    std::ofstream(folders.root.path() / "data" / "Velmorant") << "in the way";
    ShellRunner shell{shell::Handlers{[](shell::App& a) { init_app_state(a); }, invoke_handler, on_run_event}};
    const auto app = start(shell);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->cfg.get().mode, "split");
    EXPECT_EQ(shell.call("pay_done"), json(nullptr));
}

TEST(Startup, TheExitEventDisconnects) {
    Folders folders;
    ShellRunner shell{shell::Handlers{[](shell::App& a) { init_app_state(a); }, invoke_handler, on_run_event}};
    const auto app = start(shell);
    // The VPN is marked on with an error, so going back to "off" can only come from the exit
    // handling in stop.
    app->vpn.with([](VpnState& v) {
        v.st = "on";
        v.err = "x";
    });
    shell.stop();
    EXPECT_EQ(app->vpn.with([](VpnState& v) { return v.st; }), "off");
}

}  // namespace
}  // namespace velmorant::core
