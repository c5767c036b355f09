// The settings file on Linux: a FIFO in its place, a full disk, and the per-user key that
// protects the token.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "main/cfg.hpp"
#include "main/startup.hpp"
#include "support/app_fixture.hpp"
#include "support/linux_support.hpp"

namespace velmorant::core {
namespace {

using testing::files_in;
using testing::FileSizeLimit;
using testing::in_new_process;
using testing::read_file;
using testing::TempDir;

TEST(LoadCfg, AFifoNamedStateJsonCountsAsNoFileAndTheSaveReplacesIt) {
    testing::AppFixture f(api::new_api_client());
    const auto file = f.dir.path() / "state.json";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto load = std::async(std::launch::async, [&] { return load_cfg(f.dir.path()); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "loading waits for a writer of the FIFO";
        std::ofstream(file) << "";  // a writer comes and goes, so that the load can end
    }
    const Cfg cfg = load.get();
    EXPECT_EQ(cfg.mode, "split");
    EXPECT_EQ(cfg.servers.entries(), std::vector<json>{builtin_server()});
    save_cfg(*f.app);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_EQ(parse_cfg(read_file(file)), f.app->cfg.get());
}

TEST(SaveCfg, AFailedSaveLeavesThePreviousFile) {
    testing::AppFixture f(api::new_api_client());
    save_cfg(*f.app);
    const std::string before = read_file(f.dir.path() / "state.json");
    f.app->cfg.with([](Cfg& c) { c.mode = "full"; });
    {
        FileSizeLimit full(16);  // the disk is full
        save_cfg(*f.app);
    }
    EXPECT_EQ(read_file(f.dir.path() / "state.json"), before);
    EXPECT_EQ(files_in(f.dir.path()), std::vector<std::string>{"state.json"});
}

// A file that a save cut short an hour ago left at `p`.
void plant_leftover(const std::filesystem::path& p) {
    std::ofstream(p) << "cut";
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(SaveCfg, RemovesWhatSavesCutShortLeft) {
    testing::AppFixture f(api::new_api_client());
    for (const char* n : {"state.json.1.tmp", "state.json.9876543210.tmp"}) plant_leftover(f.dir.path() / n);
    save_cfg(*f.app);
    EXPECT_EQ(files_in(f.dir.path()), std::vector<std::string>{"state.json"});
}

// The user's key for the length of a test: the program keeps it in the folder "velmorant" of
// XDG_CONFIG_HOME.
class KeyHome {
public:
    KeyHome() {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        std::filesystem::create_directories(data());
        std::ofstream(data() / "state.json") << R"({"iid":"iid-1","mode":"full"})";
    }
    ~KeyHome() {
        if (saved_)
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::path key_dir() const { return dir.path() / "config" / "velmorant"; }
    std::filesystem::path key() const { return key_dir() / "secret.key"; }
    std::filesystem::path data() const { return dir.path() / "data"; }
    TempDir dir;

private:
    std::optional<std::string> saved_;
};

// One start of the program in a process of its own, so that the user's key is read afresh: the
// settings read from `data` must hold `expected` as their token and the rest of the file; then
// the user signs in with `token` and the settings are saved. True when all of it held.
bool start_and_sign_in(const std::filesystem::path& data, std::optional<std::string> expected, std::string token) {
    return in_new_process([&] {
        runtime::Runtime runtime;
        const auto app = std::make_shared<AppState>(data, data, data, api::new_api_client(), load_cfg(data),
                                                    System::native(), runtime);
        const Cfg read = app->cfg.get();
        if (read.token != expected || read.iid != "iid-1" || read.mode != "full") return false;
        app->cfg.with([&](Cfg& c) { c.token = token; });
        save_cfg(*app);
        return true;
    });
}

// Which of the tokens "first" and "second" a later start reads from `data`; nullopt for
// neither (no token included).
std::optional<std::string> token_at_next_start(const std::filesystem::path& data) {
    for (const char* candidate : {"first", "second"})
        if (in_new_process([&] { return load_cfg(data).token == candidate; })) return candidate;
    return std::nullopt;
}

TEST(UserKey, AnUnusableKeyFileIsReplacedTheOldTokenDroppedAndSignedInSavesWorkAgain) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& key)> spoil;
    };
    const Case cases[] = {
        {"left empty", [](const auto& key) { std::ofstream(key, std::ios::trunc); }},
        {"cut short", [](const auto& key) { std::filesystem::resize_file(key, 16); }},
        {"too long", [](const auto& key) { std::ofstream(key, std::ios::app) << 'x'; }},
        {"a FIFO",
         [](const auto& key) {
             std::filesystem::remove(key);
             ::mkfifo(key.c_str(), 0600);
         }},
    };
    for (const auto& c : cases) {
        KeyHome home;
        ASSERT_TRUE(start_and_sign_in(home.data(), std::nullopt, "first")) << c.name;
        EXPECT_EQ(token_at_next_start(home.data()), "first") << c.name;
        const std::string old_key = read_file(home.key());
        ASSERT_EQ(old_key.size(), 32u) << c.name;

        c.spoil(home.key());
        // The token protected with the lost key cannot be read; the next sign-in is saved.
        EXPECT_TRUE(start_and_sign_in(home.data(), std::nullopt, "second")) << c.name;
        EXPECT_EQ(token_at_next_start(home.data()), "second") << c.name;
        EXPECT_TRUE(std::filesystem::is_regular_file(home.key())) << c.name;
        const std::string new_key = read_file(home.key());
        EXPECT_EQ(new_key.size(), 32u) << c.name;
        EXPECT_NE(new_key, old_key) << c.name;
        EXPECT_EQ(files_in(home.key_dir()), std::vector<std::string>{"secret.key"}) << c.name;
    }
}

TEST(UserKey, MakingTheKeyRemovesWhatKeysCutShortLeft) {
    KeyHome home;
    std::filesystem::create_directories(home.key_dir());
    plant_leftover(home.key_dir() / "secret.key.77.tmp");
    ASSERT_TRUE(start_and_sign_in(home.data(), std::nullopt, "first"));
    EXPECT_EQ(files_in(home.key_dir()), std::vector<std::string>{"secret.key"});
}

TEST(UserKey, AKeyThatCannotBeWrittenLeavesNoFileAndTheNextStartMakesOne) {
    KeyHome home;
    EXPECT_TRUE(in_new_process([&] {
        FileSizeLimit full(0);  // the disk is full
        Cfg cfg = load_cfg(home.data());
        cfg.token = "first";
        return !format_cfg(cfg);  // no key, so a signed-in save cannot be written
    }));
    EXPECT_FALSE(std::filesystem::exists(home.key()));
    EXPECT_TRUE(files_in(home.key_dir()).empty());

    EXPECT_TRUE(start_and_sign_in(home.data(), std::nullopt, "second"));
    EXPECT_EQ(token_at_next_start(home.data()), "second");
}

}  // namespace
}  // namespace velmorant::core
