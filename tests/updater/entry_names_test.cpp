// Update packages whose entry names a Windows system would read otherwise than they are
// written, installed through the system's own private folders on whichever system the test runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "api/scripted_transport.hpp"
#include "support/support.hpp"
#include "updater/make_zip.hpp"
#include "updater/recording_system.hpp"
#include "updater/updater.hpp"

namespace velmorant::updater {
namespace {

namespace fs = std::filesystem;
using testing::make_zip;
using testing::RecordingSystem;

const std::string ENDPOINT = "https://updates.velmorant.example/app/desktop.json";
// Bytes that stand in each installer entry; they begin with "MZ", as a Windows program does.
const std::string MZ = "MZ\x90 installer";

class EntryNames : public ::testing::Test {
protected:
    // Removes every folder the current RecordingSystem made, ignoring errors through `ec`, so a
    // folder the updater already removed does not fail the teardown.
    void TearDown() override {
        for (const auto& d : sys_->dirs()) {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    }

    // The update a check finds; install() takes the package bytes as verified.
    Update update() {
        // Every request gets this release, because the fallback ignores the request; its signature
        // is never checked, since install() is given the package bytes directly.
        const json release = {{"version", "0.1.4"},
                              {"url", "https://updates.velmorant.example/p.zip"},
                              {"signature", "unused"}};
        auto transport = std::make_shared<api::test::ScriptedTransport>();
        transport->fallback = [release](const api::TransportRequest&) -> std::optional<api::TransportAnswer> {
            return api::test::answer(200, release.dump(), {{"Content-Type", "application/json"}});
        };
        UpdaterOptions o;
        o.endpoint = ENDPOINT;
        o.transport = transport;
        o.system = sys_;
        // check() yields an error or an optional update; both levels must hold a value before the
        // double dereference below.
        auto found = Updater::create(std::move(o))->check();
        EXPECT_TRUE(found && *found);
        return **found;
    }

    // Shared with each Updater made by update(), so dirs(), starts() and exits() read here record
    // that install.
    std::shared_ptr<RecordingSystem> sys_ = std::make_shared<RecordingSystem>();
};

TEST_F(EntryNames, RefusedBeforeAnythingStartsAndTheFolderIsRemoved) {
    // Each name is refused: stream and drive prefixes, device names in any case or with
    // extensions, trailing dots or spaces in files and folders, and a climb out with "..".
    for (const std::string name : {"readme.txt:x.exe", "bin/C:/x.exe", "C:x.exe", "CON", "con.exe", "bin/NUL.txt",
                                   "Aux", "prn.tar.gz", "COM1.exe", "lpt9", "COM\xC2\xB9.exe", "nul .exe",
                                   "setup.exe.", "setup.exe ", "bin./setup.exe", "bin /setup.exe", "../setup.exe"}) {
        SCOPED_TRACE(name);
        // A fresh RecordingSystem per name keeps dirs() down to this install's single folder.
        sys_ = std::make_shared<RecordingSystem>();
        // Something is unpacked before the bad name, so the folder is not empty when it goes.
        const auto r = update().install(make_zip({{"bin/readme.txt", "hi"}, {name, MZ}, {"setup.exe", MZ}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update archive holds a bad entry name: " + name);
        // Exactly one private folder was made, and the refusal removed it whole.
        ASSERT_EQ(sys_->dirs().size(), 1u);
        EXPECT_FALSE(fs::exists(sys_->dirs()[0]));
        EXPECT_TRUE(sys_->starts().empty());
        EXPECT_TRUE(sys_->exits().empty());
    }
}

TEST_F(EntryNames, Utf8NamesAreUnpackedUnderTheirOwnName) {
    const auto r = update().install(make_zip({{"Документы/Прочти.txt", "hi"}, {"Установка.exe", MZ}}));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(sys_->dirs().size(), 1u);
    const fs::path dir = sys_->dirs()[0];
    // Built from UTF-8 text, so the name does not pass through the narrow code page.
    const fs::path installer = dir / fs::path(u8"Установка.exe");
    EXPECT_EQ(testing::read_file(installer), MZ);
    EXPECT_EQ(testing::read_file(dir / fs::path(u8"Документы") / fs::path(u8"Прочти.txt")), "hi");
    // As UTF-8 text, the way the archive spells the names.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::u8string name = e.path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    // Sorted because directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Документы", "Установка.exe"}));
    ASSERT_EQ(sys_->starts().size(), 1u);
    // The recorded start names the installer as UTF-8 with the platform's preferred separators.
    EXPECT_EQ(sys_->starts()[0].file, utf8_path(fs::path(installer).make_preferred()));
    EXPECT_EQ(sys_->exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace velmorant::updater
