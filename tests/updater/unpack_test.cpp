// Signed update packages at and past the bounds of what unpacking one writes, downloaded,
// checked and installed: past a bound the install fails with a text that names it, leaves no
// folder and starts nothing, and the process's memory stays near where it was, as each entry is
// written piece by piece; at the bounds the package installs.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/scripted_transport.hpp"
#include "support/linux_support.hpp"
#include "updater/unzip.hpp"
#include "updater/update_fixture.hpp"
#include "updater/updater.hpp"

namespace velmorant::updater {
namespace {

namespace fs = std::filesystem;
using api::test::answer;
using testing::MinisignKey;
using testing::RecordingSystem;
using testing::SignMode;

const std::string ENDPOINT = "https://updates.velmorant.example/app/desktop.json";
const std::string PACKAGE_URL = "https://updates.velmorant.example/Velmorant_0.1.4_x64.zip";
const std::string MZ = "MZ\x90 installer";
const std::string PAST_BYTES = "the update archive unpacks to more than 1 GiB";
const std::string PAST_ENTRIES = "the update archive holds more than 10000 entries";

// How much the process's resident memory may grow during an install: a few pieces and the
// package's copies, far below what one entry held whole would take.
constexpr std::uint64_t MEMORY_GROWTH = std::uint64_t{64} << 20;

// The files and folders in `dir` and below it.
std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

class UnpackBounds : public ::testing::Test {
protected:
    static void SetUpTestSuite() { key_ = new MinisignKey(); }
    static void TearDownTestSuite() {
        delete key_;
        key_ = nullptr;
    }

    void TearDown() override {
        if (!sys_) return;
        for (const auto& d : sys_->dirs()) {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    }

    // Signs `package` with the update key, serves it as the release 0.1.4, and checks for it,
    // downloads and installs it with a System of its own (sys_). Notes in `growth` how far the
    // process's peak resident memory rose above where it was when the download began.
    InstallResult install_signed(const std::string& package) {
        TearDown();
        sys_ = std::make_shared<RecordingSystem>();
        const json release = {
            {"version", "0.1.4"}, {"url", PACKAGE_URL}, {"signature", key_->sign(package, SignMode::Prehashed)}};
        auto transport = std::make_shared<api::test::ScriptedTransport>();
        transport->fallback = [&](const api::TransportRequest& r) -> std::optional<api::TransportAnswer> {
            if (r.url == ENDPOINT) return answer(200, release.dump());
            return answer(200, package, {{"Content-Length", std::to_string(package.size())}});
        };
        UpdaterOptions o;
        o.endpoint = ENDPOINT;
        o.pubkey = key_->pubkey();
        o.transport = transport;
        o.system = sys_;
        const auto found = Updater::create(std::move(o))->check();
        if (!found || !*found) return tl::unexpected("check: " + (found ? std::string("no update") : found.error()));
        InstallResult r;
        growth = velmorant::testing::peak_growth([&] { r = (*found)->download_and_install({}); });
        return r;
    }

    // What a refused install leaves: no folder, nothing started, no exit.
    void expect_refused(const InstallResult& r, const std::string& text) const {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
        ASSERT_EQ(sys_->dirs().size(), 1u);
        EXPECT_FALSE(fs::exists(sys_->dirs()[0]));
        EXPECT_TRUE(sys_->starts().empty());
        EXPECT_TRUE(sys_->exits().empty());
    }

    // What an install leaves: `installer` (relative) started, then the exit.
    void expect_installed(const InstallResult& r, const fs::path& installer) const {
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(sys_->dirs().size(), 1u);
        ASSERT_EQ(sys_->starts().size(), 1u);
        EXPECT_EQ(sys_->starts()[0].file, (sys_->dirs()[0] / installer).string());
        EXPECT_EQ(testing::read_file(sys_->dirs()[0] / installer), MZ);
        EXPECT_EQ(sys_->exits(), std::vector<int>{0});
    }

    static inline MinisignKey* key_ = nullptr;
    std::shared_ptr<RecordingSystem> sys_;
    std::uint64_t growth = 0;
};

// Zeros pack to about a thousandth: a package of a few MB unpacks to a GiB.
TEST_F(UnpackBounds, BytesAreCountedAsTheyAreWritten) {
    const std::uint64_t rest = MAX_UNPACKED_BYTES - MZ.size();
    {
        SCOPED_TRACE("exactly 1 GiB in all");
        const auto r = install_signed(testing::make_zip_with_zeros({{"setup.exe", MZ}}, "data.bin", rest));
        expect_installed(r, "setup.exe");
        EXPECT_EQ(fs::file_size(sys_->dirs()[0] / "data.bin"), rest);
        EXPECT_LT(growth, MEMORY_GROWTH);
    }
    {
        SCOPED_TRACE("one byte more");
        const auto r = install_signed(testing::make_zip_with_zeros({{"setup.exe", MZ}}, "data.bin", rest + 1));
        expect_refused(r, PAST_BYTES);
        EXPECT_LT(growth, MEMORY_GROWTH);
    }
}

// Files and the folders made for them count alike, whether an entry names a folder or only a
// file in it does; a folder counts once.
TEST_F(UnpackBounds, EntriesAreCountedAsTheyAreMade) {
    // `n` small files, then the installer under `installer`, after the folder entries `folders`.
    const auto package = [](std::size_t n, const std::vector<std::string>& folders, const std::string& installer) {
        std::vector<std::pair<std::string, std::string>> entries;
        for (std::size_t i = 0; i < n; ++i) entries.push_back({"f" + std::to_string(i), "x"});
        for (const auto& f : folders) entries.push_back({f, ""});
        entries.push_back({installer, MZ});
        return testing::make_zip(entries);
    };
    std::string deep;
    for (int i = 0; i < 20; ++i) deep += "d" + std::to_string(i) + "/";
    const struct {
        const char* name;
        std::size_t files;
        std::vector<std::string> folders;
        std::string installer;
        bool installs;
    } cases[] = {
        {"10000 files", 9999, {}, "setup.exe", true},
        {"10001 files", 10000, {}, "setup.exe", false},
        {"9998 files and one in a folder", 9998, {}, "bin/setup.exe", true},
        {"9999 files and one in a folder", 9999, {}, "bin/setup.exe", false},
        {"a folder named and one not", 9997, {"a/"}, "a/b/setup.exe", true},
        {"a deep folder", 9979, {}, deep + "setup.exe", true},
        {"a deep folder, one past", 9980, {}, deep + "setup.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = install_signed(package(c.files, c.folders, c.installer));
        if (c.installs) {
            expect_installed(r, c.installer);
            EXPECT_EQ(entries_in(sys_->dirs()[0]), MAX_UNPACKED_ENTRIES);
        } else {
            expect_refused(r, PAST_ENTRIES);
        }
        EXPECT_LT(growth, MEMORY_GROWTH);
    }
}

}  // namespace
}  // namespace velmorant::updater
