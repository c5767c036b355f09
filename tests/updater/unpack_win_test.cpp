// The bound on the entries of an update archive on the Windows System, which makes the folders
// and files under `updates` in the program's folder: files and the folders made for them that
// come to 10,000 install; one more is refused, its folder removed and nothing started. The
// archives are zipped natively before this test (the step sign_packages), as libzip under wine
// takes long over ten thousand entries.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/scripted_transport.hpp"
#include "support/support.hpp"
#include "updater/recording_system.hpp"
#include "updater/unzip.hpp"
#include "updater/updater.hpp"

namespace velmorant::updater {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSystem;

const fs::path PACKAGES = VELMORANT_SIGNED_PACKAGES;

TEST(UnpackBounds, EntriesPastTheBoundAreRefusedOnWindows) {
    for (const bool past : {false, true}) {
        SCOPED_TRACE(past ? "10001 entries" : "10000 entries");
        auto sys = std::make_shared<RecordingSystem>();
        auto transport = std::make_shared<api::test::ScriptedTransport>();
        transport->fallback = [](const api::TransportRequest&) {
            return api::test::answer(200, R"({"version":"0.1.4","url":"https://u.example/p.zip","signature":"s"})");
        };
        UpdaterOptions o;
        o.endpoint = "https://updates.velmorant.example/app/desktop.json";
        o.transport = transport;
        o.system = sys;
        // The install itself checks no signature; the download does.
        const auto package = testing::read_file(PACKAGES / (past ? "entries-past.zip" : "entries-at.zip"));
        const auto r = (*Updater::create(std::move(o))->check())->install(package);
        ASSERT_EQ(sys->dirs().size(), 1u);
        const fs::path dir = sys->dirs()[0];
        if (past) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "the update archive holds more than 10000 entries");
            EXPECT_FALSE(fs::exists(dir));
            EXPECT_TRUE(sys->starts().empty());
        } else {
            ASSERT_TRUE(r) << r.error();
            ASSERT_EQ(sys->starts().size(), 1u);
            EXPECT_EQ(sys->starts()[0].file, utf8_path(dir) + "\\d0\\setup.exe");
            std::size_t made = 0;
            for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
                ++made;
            EXPECT_EQ(made, MAX_UNPACKED_ENTRIES);
        }
    }
}

}  // namespace
}  // namespace velmorant::updater
