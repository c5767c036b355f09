#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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
    Folders() {
        setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
        setenv("TMPDIR", (root.path() / "tmp").c_str(), 1);
        std::filesystem::create_directories(root.path() / "tmp");
    }
    ~Folders() {
        unsetenv("XDG_DATA_HOME");
        unsetenv("TMPDIR");
    }
    TempDir root;
};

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

TEST(Startup, WithoutLocalApplicationDataTheTemporaryFolderIsUsed) {
    Folders folders;
    unsetenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    unsetenv("HOME");
    ShellRunner shell{shell::Handlers{[](shell::App& a) { init_app_state(a); }, invoke_handler, on_run_event}};
    const auto app = start(shell);
    if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
    EXPECT_EQ(app->data_dir, folders.root.path() / "tmp" / "Velmorant");
    EXPECT_TRUE(std::filesystem::exists(app->data_dir / "state.json"));
}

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
    app->vpn.with([](VpnState& v) {
        v.st = "on";
        v.err = "x";
    });
    shell.stop();
    EXPECT_EQ(app->vpn.with([](VpnState& v) { return v.st; }), "off");
}

}  // namespace
}  // namespace velmorant::core
