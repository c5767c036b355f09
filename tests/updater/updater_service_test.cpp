// The updater against the fake HTTPS service: the check, the download, the signature check,
// each package kind and the installer start through a recording System.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "api/client_options.hpp"
#include "fixtures/fake_service.hpp"
#include "platform/fd_linux.hpp"
#include "updater/update_fixture.hpp"
#include "updater/updater.hpp"

namespace velmorant::updater {
namespace {

using testing::Answer;
using testing::FakeService;
using testing::MinisignKey;
using testing::RecordingSystem;
using testing::SignMode;
namespace fs = std::filesystem;

// An .exe package for these tests, which the updater writes as velmorant-update.exe. The 5000
// filler bytes put the middle byte that `tampered` flips inside the filler.
const std::string MZ = "MZ\x90" + std::string(5000, 'n') + "nsis";
// An .msi package for these tests, written as velmorant-update.msi: an 8-byte header followed by
// 5000 filler bytes.
const std::string MSI = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(5000, 'm');

// Each test gets a fresh FakeService and RecordingSystem. The two keys come from TwoKeyTest and
// are shared by the whole suite.
class UpdaterTest : public velmorant::testing::TwoKeyTest {
protected:
    // Removes every private folder that the recording System handed out. Errors are ignored
    // because a failed install may already have removed its folder. Tests that loop over cases
    // replace sys_ and call this by hand first, since only the last sys_ is seen here.
    void TearDown() override {
        for (const auto& d : sys_->dirs()) {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    }

    // The updater holds the sys_ of the moment it is made, so a test that replaces sys_ must call
    // make() again. The trusted key's base64 public key is the one it checks against.
    Updater make(InstallerKind kind = InstallerKind::Nsis, bool restart = true) {
        UpdaterOptions o;
        o.endpoint = svc_.base_url() + "/app/desktop.json";
        o.pubkey = key_->pubkey();
        o.installer_kind = kind;
        o.restart_after_install = restart;
        o.transport = *api::make_platform_transport(testing::fake_client_options(svc_));
        o.system = sys_;
        auto u = Updater::create(std::move(o));
        EXPECT_TRUE(u) << u.error();
        return *u;
    }

    // Serves `package` at /pkg and a release of `version` pointing at it under the platform key.
    void serve(const std::string& package, const std::string& signature, const std::string& version = "0.1.4",
               const std::string& key = "windows-x86_64") {
        // A later on() for the same method and path replaces the earlier answer; the loops over
        // cases depend on this.
        svc_.on("GET", "/pkg", Answer::text(200, package, "application/octet-stream"));
        // The platform key defaults to the generic "windows-x86_64", which the updater looks up
        // after the kind-specific key, as the error text in CheckFailures shows.
        const json release = {{"version", version},
                              {"notes", "Исправления"},
                              {"pub_date", "2026-12-15T10:00:00Z"},
                              {"platforms", {{key, {{"url", svc_.base_url() + "/pkg"}, {"signature", signature}}}}}};
        svc_.on("GET", "/app/desktop.json", Answer::json(200, release.dump()));
    }

    // The update that a check finds; the test stops (by an exception gtest reports) when none.
    Update found(Updater& u) {
        // check() yields an error, an empty result when there is no update, or the Update; the
        // second dereference unwraps both layers.
        auto r = u.check();
        if (!r) throw std::runtime_error("check failed: " + r.error());
        if (!*r) throw std::runtime_error("check found no update");
        return **r;
    }

    FakeService svc_;
    std::shared_ptr<RecordingSystem> sys_ = std::make_shared<RecordingSystem>();
};

// 0.1.3 is the running version. A 204 with no body, the same version, a lower one and a prerelease
// of it, which ranks below 0.1.3, all mean no update. Four checks make four requests.
TEST_F(UpdaterTest, NoUpdateFor204AndForEqualOrLowerVersions) {
    auto u = make();
    svc_.on("GET", "/app/desktop.json", Answer::text(204, "", ""));
    auto r = u.check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    for (const char* v : {"0.1.3", "0.1.2", "0.1.3-rc.1"}) {
        svc_.on("GET", "/app/desktop.json", Answer::json(200, std::string(R"({"version":")") + v + "\"}"));
        r = u.check();
        ASSERT_TRUE(r) << v << ": " << r.error();
        EXPECT_FALSE(*r) << v;
    }
    const auto reqs = svc_.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/app/desktop.json");
    // The first request shows the headers each check sends: a JSON Accept and a User-Agent
    // carrying the current version.
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].header("User-Agent"), "velmorant-updater/0.1.3");
}

TEST_F(UpdaterTest, CheckFailures) {
    auto u = make();
    // A non-200 status fails even when the body names a newer version, as the 404 with 9.0.0 does.
    // A newer release without either platform key names both keys in lookup order: kind-specific
    // first, then generic.
    const std::pair<Answer, std::string> cases[] = {
        {Answer::json(500, "{}"), "the update endpoint answered with status 500"},
        {Answer::json(404, R"({"version":"9.0.0"})"), "the update endpoint answered with status 404"},
        {Answer::text(200, "<html>"), "the release description could not be read"},
        {Answer::json(200, R"({"version":"0.2.0"})"),
         "none of the platform keys \"windows-x86_64-nsis\", \"windows-x86_64\" is listed under \"platforms\" of the release"},
    };
    for (const auto& [answer, text] : cases) {
        svc_.on("GET", "/app/desktop.json", answer);
        const auto r = u.check();
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), text);
    }
    // Updater::create accepts the http address, and the refusal comes from check().
    UpdaterOptions o;
    o.endpoint = "http://127.0.0.1:1/app/desktop.json";
    o.transport = *api::make_platform_transport(testing::fake_client_options(svc_));
    EXPECT_EQ(Updater::create(o)->check().error(),
              "the update endpoint has no https address: http://127.0.0.1:1/app/desktop.json");
}

TEST_F(UpdaterTest, FindsAReleaseListedOnlyUnderTheGenericKey) {
    auto u = make(InstallerKind::Nsis);
    serve(MZ, key_->sign(MZ, SignMode::Prehashed), "0.1.4", "windows-x86_64");
    const Update up = found(u);
    EXPECT_EQ(up.version(), "0.1.4");
    EXPECT_EQ(up.release().url, svc_.base_url() + "/pkg");
    // to_json gives the page-facing view: the current and new version, the notes as "body",
    // pub_date as "date", and the whole release as "rawJson".
    const json page = up.to_json();
    EXPECT_EQ(page.at("available"), true);
    EXPECT_EQ(page.at("currentVersion"), "0.1.3");
    EXPECT_EQ(page.at("version"), "0.1.4");
    EXPECT_EQ(page.at("body"), "Исправления");
    EXPECT_EQ(page.at("date"), "2026-12-15T10:00:00Z");
    EXPECT_EQ(page.at("rawJson").at("version"), "0.1.4");
}

TEST_F(UpdaterTest, TopLevelUrlWinsOverPlatforms) {
    auto u = make();
    svc_.on("GET", "/top", Answer::text(200, MZ, "application/octet-stream"));
    // The platforms entry carries a bogus signature "x", so the install can only succeed if the
    // top-level url and signature were used.
    const json release = {{"version", "0.1.4"},
                          {"url", svc_.base_url() + "/top"},
                          {"signature", key_->sign(MZ, SignMode::Plain)},
                          {"platforms", {{"windows-x86_64-nsis", {{"url", svc_.base_url() + "/pkg"}, {"signature", "x"}}}}}};
    svc_.on("GET", "/app/desktop.json", Answer::json(200, release.dump()));
    const Update up = found(u);
    ASSERT_TRUE(up.download_and_install({}));
    const auto reqs = svc_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/top");
    // make() defaults restart_after_install to true, so a successful install records one exit,
    // with code 0.
    EXPECT_EQ(sys_->exits(), std::vector<int>{0});
}

struct KindCase {
    const char* name;
    std::string package;
    SignMode mode;
    InstallerKind expected_kind;
    // For a plain package this is the fixed name the updater gives it. For a ZIP it is the entry's
    // path inside the archive.
    std::string installer_name;  // relative to the private folder
    std::string installer_bytes;
};

TEST_F(UpdaterTest, InstallsEachPackageKind) {
    const KindCase cases[] = {
        {"NSIS, plain", MZ, SignMode::Plain, InstallerKind::Nsis, "velmorant-update.exe", MZ},
        {"NSIS, prehashed", MZ, SignMode::Prehashed, InstallerKind::Nsis, "velmorant-update.exe", MZ},
        {"MSI, prehashed", MSI, SignMode::Prehashed, InstallerKind::Msi, "velmorant-update.msi", MSI},
        {"MSI, plain", MSI, SignMode::Plain, InstallerKind::Msi, "velmorant-update.msi", MSI},
        {"ZIP with the NSIS installer in a sub-folder",
         testing::make_zip({{"readme.txt", "hi"}, {"bin/", ""}, {"bin/Velmorant_0.1.4_x64-setup.exe", MZ}}),
         SignMode::Prehashed, InstallerKind::Nsis, "bin/Velmorant_0.1.4_x64-setup.exe", MZ},
        {"ZIP with an MSI package, first installer wins",
         testing::make_zip({{"a/Velmorant.msi", MSI}, {"b/other.exe", MZ}}), SignMode::Plain, InstallerKind::Msi,
         "a/Velmorant.msi", MSI},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh RecordingSystem and updater per case, so dirs, starts and exits count only this
        // case.
        sys_ = std::make_shared<RecordingSystem>();
        auto u = make();
        serve(c.package, key_->sign(c.package, c.mode));
        // Drops earlier cases' requests, so after the check and the download reqs[0] is the check
        // and reqs[1] the download.
        svc_.clear_requests();
        const Update up = found(u);
        std::vector<DownloadEvent> events;
        const auto r = up.download_and_install([&](const DownloadEvent& e) { events.push_back(e); });
        ASSERT_TRUE(r) << r.error();

        // The download and its events.
        const auto reqs = svc_.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].path, "/pkg");
        EXPECT_EQ(reqs[1].header("Accept"), "application/octet-stream");
        // Started carries the announced length and no chunk, and Progress has the whole package as
        // one chunk since these bodies are small. Finished carries neither.
        EXPECT_EQ(events, (std::vector<DownloadEvent>{
                              {DownloadEvent::Kind::Started, c.package.size(), 0},
                              {DownloadEvent::Kind::Progress, std::nullopt, c.package.size()},
                              {DownloadEvent::Kind::Finished, std::nullopt, 0},
                          }));

        // One new private folder, the installer in it, started with the update arguments.
        ASSERT_EQ(sys_->dirs().size(), 1u);
        const fs::path dir = sys_->dirs()[0];
        // The private folder must be mode 0700 and owned by the effective user, so no other
        // account can swap the installer before it starts.
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        // In a ZIP the first .exe or .msi in archive order wins: the ZIP case lists
        // a/Velmorant.msi before b/other.exe, so the MSI is chosen and the installer kind is Msi.
        const fs::path installer = dir / c.installer_name;
        EXPECT_EQ(testing::read_file(installer), c.installer_bytes);
        ASSERT_EQ(::stat(installer.c_str(), &st), 0);
        // The installer file itself is written 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        ASSERT_EQ(sys_->starts().size(), 1u);
        // The recorded start must equal what installer_command builds for the expected kind, the
        // installer's path in the folder and this System's msiexec.
        EXPECT_EQ(sys_->starts()[0],
                  installer_command(c.expected_kind, installer.string(), *sys_->msiexec, true));
        EXPECT_EQ(sys_->exits(), std::vector<int>{0});
        // Removes this case's folder now, because the next case replaces sys_ and TearDown would
        // then see only the last one.
        TearDown();
    }
}

// An MSI package goes to the system's own msiexec; without one nothing is started and nothing
// is left.
TEST_F(UpdaterTest, MsiGoesToTheSystemsMsiexec) {
    // Restart is off here, so no exit is expected.
    auto u = make(InstallerKind::Msi, false);
    serve(MSI, key_->sign(MSI, SignMode::Prehashed), "0.2.0", "windows-x86_64-msi");
    const Update up = found(u);
    ASSERT_TRUE(up.download_and_install({}));
    ASSERT_EQ(sys_->starts().size(), 1u);
    const auto cmd = sys_->starts()[0];
    // The MSI is not started directly. The System's msiexec is run with /i, the package path,
    // /passive and /promptrestart.
    EXPECT_EQ(cmd.file, "C:\\Windows\\System32\\msiexec.exe");
    ASSERT_EQ(cmd.args.size(), 4u);
    EXPECT_EQ(cmd.args[0], "/i");
    EXPECT_EQ(fs::path(cmd.args[1]).filename(), "velmorant-update.msi");
    EXPECT_EQ(cmd.args[2], "/passive");
    EXPECT_EQ(cmd.args[3], "/promptrestart");

    // With no msiexec the second install fails after making its folder. That folder, dirs()[1], is
    // removed again and no second start is recorded.
    sys_->msiexec.reset();
    const auto r = up.download_and_install({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no msiexec here");
    EXPECT_EQ(sys_->starts().size(), 1u);
    ASSERT_EQ(sys_->dirs().size(), 2u);
    EXPECT_FALSE(fs::exists(sys_->dirs()[1]));
}

TEST_F(UpdaterTest, RefusedPackagesAreNeitherWrittenNorStarted) {
    // Every refusal happens before a private folder is made, so dirs, starts and exits stay empty
    // for each case.
    struct Case {
        const char* name;
        std::string served;     // the bytes the service sends
        std::string signature;  // the release's signature text
        std::string version;    // the release's version
        std::string error;      // exact, or the start of the text when it ends in "..."
    };
    std::string tampered = MZ;
    // The middle index is (3 + 5000 + 4) / 2 = 2503, a filler 'n' (0x6E); XOR 0x20 turns it into
    // 'N' (0x4E). The signatures of these cases are still made over the untouched MZ.
    tampered[MZ.size() / 2] ^= 0x20;
    const std::string junk = "#!/bin/sh\necho not an installer\n";
    // The junk script and the single byte "M" carry good signatures, so their refusal comes from
    // the format check alone.
    const Case cases[] = {
        {"another key", MZ, other_->sign(MZ, SignMode::Prehashed), "0.1.4",
         "the update was signed with another key (key id ..."},
        {"a tampered byte, prehashed", tampered, key_->sign(MZ, SignMode::Prehashed), "0.1.4",
         "the update signature does not match the package"},
        {"a tampered byte, plain", tampered, key_->sign(MZ, SignMode::Plain), "0.1.4",
         "the update signature does not match the package"},
        {"trusted comment for another version", MZ, key_->sign(MZ, SignMode::Prehashed, "timestamp:1\tversion:0.1.5"),
         "0.1.4", "the update signature is for version 0.1.5, the release is version 0.1.4"},
        {"neither ZIP, MZ nor MSI", junk, key_->sign(junk, SignMode::Prehashed), "0.1.4", "invalid updater binary format"},
        {"a single byte", "M", key_->sign("M", SignMode::Plain), "0.1.4", "invalid updater binary format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sys_ = std::make_shared<RecordingSystem>();
        auto u = make();
        serve(c.served, c.signature, c.version);
        const auto r = found(u).download_and_install({});
        ASSERT_FALSE(r);
        // The other key's id differs on each run, so an expected text ending in "..." is compared
        // as a prefix. rfind(prefix, 0) returns 0 only when the error starts with it.
        if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...")
            EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << r.error();
        else
            EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(sys_->dirs().empty());
        EXPECT_TRUE(sys_->starts().empty());
        EXPECT_TRUE(sys_->exits().empty());
    }
}

TEST_F(UpdaterTest, TrustedCommentWithTheReleaseVersionOrWithoutOneIsInstalled) {
    // A trusted comment naming the release's version passes, and so does one with no version field
    // at all. Only a different version is refused.
    for (const std::string comment : {"timestamp:1\tversion:0.1.4", "timestamp:1\tfile:Velmorant-setup.exe"}) {
        sys_ = std::make_shared<RecordingSystem>();
        auto u = make();
        serve(MZ, key_->sign(MZ, SignMode::Plain, comment), "0.1.4");
        const auto r = found(u).download_and_install({});
        EXPECT_TRUE(r) << comment << ": " << r.error();
        EXPECT_EQ(sys_->exits(), std::vector<int>{0});
        TearDown();
    }
}

// All three cases share one sys_ while each makes a new updater, so three folders accumulate, all
// of them removed, and no exit is ever recorded.
TEST_F(UpdaterTest, FailedInstallsLeaveNothingBehindAndDoNotExit) {
    {
        const auto zip = testing::make_zip({{"docs/readme.txt", "no installer here"}});
        auto u = make();
        serve(zip, key_->sign(zip, SignMode::Prehashed));
        const auto r = found(u).download_and_install({});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update archive holds no .exe or .msi installer");
    }
    {
        // The archive is well formed and signed, but its entry path leaves the folder, and that
        // name is refused.
        const auto zip = testing::make_zip({{"../evil.exe", MZ}});
        auto u = make();
        serve(zip, key_->sign(zip, SignMode::Prehashed));
        const auto r = found(u).download_and_install({});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update archive holds a bad entry name: ../evil.exe");
    }
    {
        // start_error makes the recorded start fail. The attempt is still counted in starts(), and
        // the error text comes back unchanged.
        sys_->start_error = "Отказано в доступе (os error 5)";
        auto u = make();
        serve(MZ, key_->sign(MZ, SignMode::Prehashed));
        const auto r = found(u).download_and_install({});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Отказано в доступе (os error 5)");
        EXPECT_EQ(sys_->starts().size(), 1u);
    }
    EXPECT_TRUE(sys_->exits().empty());
    ASSERT_EQ(sys_->dirs().size(), 3u);
    for (const auto& d : sys_->dirs()) EXPECT_FALSE(fs::exists(d)) << d;
}

// One Update is downloaded again on each try. Only the last, successful try leaves a folder, which
// shows that failed downloads make none.
TEST_F(UpdaterTest, DownloadFailures) {
    auto u = make();
    serve(MZ, key_->sign(MZ, SignMode::Prehashed));
    const Update up = found(u);
    svc_.on("GET", "/pkg", Answer::text(404, "gone"));
    EXPECT_EQ(up.download_and_install({}).error(), "the update package answered with status 404");
    svc_.on("GET", "/pkg", Answer::text(200, MZ, "application/octet-stream").cut(100));
    EXPECT_EQ(up.download_and_install({}).error(), "the answer of the update package broke off");
    // A redirect to the package is followed.
    svc_.on("GET", "/pkg", Answer::redirect(302, "/real"));
    svc_.on("GET", "/real", Answer::text(200, MZ, "application/octet-stream"));
    EXPECT_TRUE(up.download_and_install({}));
    EXPECT_TRUE(sys_->dirs().size() == 1 && sys_->exits() == std::vector<int>{0});
}

// What a broken or hostile server sends past the bounds ends the transfer there: an answer
// that announces more, or a body that grows past them. Nothing is written or started.
TEST_F(UpdaterTest, AnswersPastTheBoundsAreRefused) {
    // 10 << 30 = 10,737,418,240 bytes. One endless answer announces that length, and the other
    // announces none and simply never ends.
    constexpr std::uint64_t TEN_GIB = std::uint64_t{10} << 30;
    auto u = make();
    for (const auto& past : {Answer::endless_body(200, TEN_GIB), Answer::endless_body(200)}) {
        svc_.on("GET", "/app/desktop.json", past);
        const auto r = u.check();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the release description is larger than 1 MiB");
    }
    serve(MZ, key_->sign(MZ, SignMode::Prehashed));
    const Update up = found(u);
    for (const auto& past : {Answer::endless_body(200, TEN_GIB), Answer::endless_body(200)}) {
        svc_.on("GET", "/pkg", past);
        const auto r = up.download_and_install({});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update package is larger than 256 MiB");
    }
    // Read up to the bounds and no further: past them the service could only fill what the
    // connections buffer.
    EXPECT_LT(svc_.endless_bytes_sent(), MAX_RELEASE_BYTES + MAX_PACKAGE_BYTES + (std::uint64_t{64} << 20));
    EXPECT_TRUE(sys_->dirs().empty());
    EXPECT_TRUE(sys_->starts().empty());
    EXPECT_TRUE(sys_->exits().empty());
}

TEST_F(UpdaterTest, PackageAtTheBoundInstalls) {
    std::string package = MZ;
    package.resize(MAX_PACKAGE_BYTES, 'n');
    auto u = make();
    serve(package, key_->sign(package, SignMode::Prehashed));
    const auto r = found(u).download_and_install({});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(sys_->dirs().size(), 1u);
    EXPECT_EQ(fs::file_size(sys_->dirs()[0] / "velmorant-update.exe"), MAX_PACKAGE_BYTES);
    EXPECT_EQ(sys_->exits(), std::vector<int>{0});
}

TEST_F(UpdaterTest, RunsOnTheRuntimesWorkers) {
    auto u = make();
    serve(MZ, key_->sign(MZ, SignMode::Prehashed));
    runtime::Runtime rt;
    std::promise<CheckResult> checked;
    // The callbacks run on the runtime's workers, and the promises hand their results back to the
    // test thread.
    u.check_async(rt, [&](CheckResult r) { checked.set_value(std::move(r)); });
    auto r = checked.get_future().get();
    ASSERT_TRUE(r && *r);
    std::promise<InstallResult> installed;
    std::vector<json> events;
    (*r)->download_and_install_async(
        rt, [&](const DownloadEvent& e) { events.push_back(e.to_json()); },
        [&](InstallResult res) { installed.set_value(std::move(res)); });
    EXPECT_TRUE(installed.get_future().get());
    // Waits for the workers before reading `events`, which the progress callback fills from a
    // worker thread.
    rt.wait_idle();
    ASSERT_EQ(events.size(), 3u);
    // DownloadEvent::to_json puts lengths under "data" in camelCase and leaves "data" out for
    // Finished.
    EXPECT_EQ(events[0].dump(), R"({"data":{"contentLength":)" + std::to_string(MZ.size()) + R"(},"event":"Started"})");
    EXPECT_EQ(events[1].dump(), R"({"data":{"chunkLength":)" + std::to_string(MZ.size()) + R"(},"event":"Progress"})");
    EXPECT_EQ(events[2].dump(), R"({"event":"Finished"})");
    EXPECT_EQ(sys_->exits(), std::vector<int>{0});
}

// The Linux stand-in of the installer start runs the held file from its descriptor, never by a
// path, in its update folder, with the same argument list and no descriptor of the program: a
// file and a socket held without close-on-exec stay behind, and its standard streams are the
// null device.
TEST(UpdaterSystem, StartsTheInstallerInItsFolderWithItsArgumentsAlone) {
    testing::TempDir out_dir;
    const fs::path out = out_dir.path() / "seen.txt";
    // Opened without O_CLOEXEC, like the socket, so only the start itself can keep them from the
    // installer. Both must be above 2 so they are not standard streams.
    const platform::Fd file(::open((out_dir.path() / "held").c_str(), O_RDWR | O_CREAT, 0600));
    const platform::Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GT(file.fd, 2);
    ASSERT_GT(socket.fd, 2);
    System sys;
    auto dir = sys.make_private_dir();
    ASSERT_TRUE(dir) << dir.error();
    const fs::path script = dir->path / "installer";
    const std::string held = std::to_string(file.fd) + " " + std::to_string(socket.fd);
    // The script writes its arguments joined by "|", its working folder, which held descriptors it
    // still has, and where stdin and stderr point. It writes to a .tmp file and renames it, so the
    // test never reads half a file.
    const std::string text = "#!/bin/sh\n{ printf '%s|' \"$@\"; echo; pwd; for fd in " + held +
                             "; do [ -e /proc/self/fd/$fd ] && echo \"holds $fd\"; done; readlink /proc/$$/fd/0 /proc/$$/fd/2; } > '" +
                             out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n";
    ASSERT_TRUE(testing::put_file(sys, *dir, "installer", text));
    // A second write to the same name is refused rather than written through.
    EXPECT_FALSE(testing::put_file(sys, *dir, "installer", "x"));
    // The file is held only under the BLAKE2b-512 digest of the text that was written.
    const auto installer = sys.hold_file(*dir, "installer", blake2b_512(text));
    ASSERT_TRUE(installer) << installer.error();
    // "a b" must arrive as one argument, which the "a b|" in the expected output shows.
    const auto r = sys.start_installer({script.string(), {"/P", "/UPDATE", "/R", "/ARGS", "a b"}}, *dir, *installer);
    ASSERT_TRUE(r) << r.error();
    // The installer runs detached, so the test polls for up to ten seconds for the renamed output.
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(out); }, std::chrono::seconds(10)));
    EXPECT_EQ(testing::read_file(out),
              "/P|/UPDATE|/R|/ARGS|a b|\n" + dir->path.string() + "\n/dev/null\n/dev/null\n");
    // Only a held file is started: neither a path nor a bare name (looked for in PATH) is.
    EXPECT_FALSE(sys.start_installer({(dir->path / "missing.exe").string(), {}}, *dir, nullptr));
    // A bare "true" would be found through PATH if names were resolved, and it is refused like the
    // path.
    EXPECT_FALSE(sys.start_installer({"true", {}}, *dir, nullptr));
    EXPECT_TRUE(sys.remove_private_dir(*dir));
    EXPECT_FALSE(fs::exists(dir->path));
}

TEST(UpdaterSystem, PrivateFoldersAreNewEachTime) {
    System sys;
    const auto a = sys.make_private_dir(), b = sys.make_private_dir();
    ASSERT_TRUE(a && b);
    // Two calls give two distinct folders, and each is created 0700.
    EXPECT_NE(a->path, b->path);
    struct stat st {};
    ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(a->path);
    fs::remove_all(b->path);
}

}  // namespace
}  // namespace velmorant::updater
