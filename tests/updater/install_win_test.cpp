// The Windows build's updater on its own download-and-install path: the release description,
// the package and its signature come from an in-process transport, the package is a ZIP archive
// that minisign signed natively before this test (the step sign_packages, in both signature
// forms), the Windows System unpacks the installer into a private folder, and the installer
// start and the exit are recorded.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>

#include "api/scripted_transport.hpp"
#include "platform/win_text.hpp"
#include "support/access_win.hpp"
#include "support/links_win.hpp"
#include "support/support.hpp"
#include "updater/recording_system.hpp"
#include "updater/signature.hpp"
#include "updater/updater.hpp"
#include "util/base64.hpp"
#include "util/command_line.hpp"

namespace velmorant::updater {
namespace {

using api::test::answer;
using api::test::ScriptedTransport;
using testing::allowed;
using testing::CHANGE_RIGHTS;
using testing::elevated_only_entries;
using testing::read_file;
using testing::RecordingSystem;
namespace fs = std::filesystem;

// The folder of the running program (here the test program's).
fs::path program_folder() {
    wchar_t self[MAX_PATH];
    EXPECT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    return fs::path(self).parent_path();
}

const fs::path PACKAGES = VELMORANT_SIGNED_PACKAGES;
const std::string ENDPOINT = "https://updates.velmorant.example/app/desktop.json";
const std::string PACKAGE_URL = "https://updates.velmorant.example/Velmorant_0.1.4_x64.zip";
const fs::path INSTALLER = fs::path("bin") / "Velmorant_0.1.4_x64-setup.exe";  // in the archive

struct SignatureForm {
    const char* name;
    const char* file;  // in PACKAGES
    bool prehashed;    // the tag "ED"; "Ed" covers the package itself
};
void PrintTo(const SignatureForm& f, std::ostream* os) { *os << f.name; }

class SignedPackage : public ::testing::TestWithParam<SignatureForm> {
protected:
    void TearDown() override {
        for (const auto& d : sys_->dirs()) {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    }

    std::string signature() const { return util::base64_encode(read_file(PACKAGES / GetParam().file)); }

    // Serves a release of 0.1.4 that lists `package` with the signature of this form, checks
    // for it and installs it.
    InstallResult check_and_install(const std::string& package) {
        const json release = {
            {"version", "0.1.4"},
            {"platforms", {{"windows-x86_64", {{"url", PACKAGE_URL}, {"signature", signature()}}}}}};
        transport_->fallback = [release, package](const api::TransportRequest& r) -> std::optional<api::TransportAnswer> {
            if (r.url == ENDPOINT) return answer(200, release.dump(), {{"Content-Type", "application/json"}});
            if (r.url == PACKAGE_URL)
                return answer(200, package, {{"Content-Type", "application/octet-stream"},
                                             {"Content-Length", std::to_string(package.size())}});
            return answer(404);
        };
        auto updater = this->updater();
        if (!updater) return tl::unexpected("create: " + updater.error());
        auto found = updater->check();
        if (!found) return tl::unexpected("check: " + found.error());
        if (!*found) return tl::unexpected(std::string("check: no update"));
        return (*found)->download_and_install({});
    }

    // The updater over this test's transport and System.
    tl::expected<Updater, std::string> updater() const {
        UpdaterOptions o;
        o.endpoint = ENDPOINT;
        o.pubkey = util::base64_encode(read_file(PACKAGES / "key.pub"));
        o.installer_kind = InstallerKind::Nsis;
        o.transport = transport_;
        o.system = sys_;
        return Updater::create(std::move(o));
    }

    std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
    std::shared_ptr<RecordingSystem> sys_ = std::make_shared<RecordingSystem>();
};

TEST_P(SignedPackage, IsUnpackedIntoAPrivateFolderAndItsInstallerStarted) {
    const std::string package = read_file(PACKAGES / "package.zip");
    ASSERT_EQ(package.substr(0, 4), std::string("PK\x03\x04", 4));
    // minisign made the form this case is about.
    const auto decoded = decode_signature(signature());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->prehashed, GetParam().prehashed);

    const auto r = check_and_install(package);
    ASSERT_TRUE(r) << r.error();

    ASSERT_EQ(transport_->sent.size(), 2u);
    EXPECT_EQ(transport_->sent[0].url, ENDPOINT);
    EXPECT_EQ(api::test::header(transport_->sent[0], "Accept"), "application/json");
    EXPECT_EQ(transport_->sent[1].url, PACKAGE_URL);
    EXPECT_EQ(api::test::header(transport_->sent[1], "Accept"), "application/octet-stream");

    // A new folder of an unpredictable name under `updates` in the program's folder, with every
    // file of the archive in it.
    ASSERT_EQ(sys_->dirs().size(), 1u);
    const fs::path dir = sys_->dirs()[0];
    EXPECT_EQ(dir.parent_path(), sys_->program_dir / "updates");
    EXPECT_EQ(dir.filename().string().size(), 16u) << dir;
    const fs::path installer = dir / INSTALLER;
    EXPECT_EQ(read_file(installer), read_file(PACKAGES / "content" / INSTALLER));
    EXPECT_EQ(read_file(dir / "readme.txt"), read_file(PACKAGES / "content" / "readme.txt"));

    // The user may read the folder and what is in it; only the system and the Administrators
    // may change them.
    if (testing::keeps_access_lists(sys_->program_dir)) {
        for (const fs::path& level : {dir, dir.parent_path()}) {
            EXPECT_EQ(allowed(level), elevated_only_entries()) << level;
            EXPECT_EQ(testing::owner_of(level), testing::ADMINISTRATORS) << level;
        }
        for (const fs::path& file : {installer, dir / "readme.txt"}) {
            const auto entries = allowed(file);
            ASSERT_TRUE(entries) << file;
            for (const auto& [sid, mask] : *entries) {
                if (sid == testing::LOCAL_SYSTEM || sid == testing::ADMINISTRATORS) continue;
                EXPECT_EQ(mask & CHANGE_RIGHTS, 0u) << file << ": " << sid;
            }
        }
    } else {
        std::cerr << "not checked: this system does not keep the access lists of files\n";
    }

    // Started once, by its Windows path, as an update in passive mode; then the exit with 0.
    ASSERT_EQ(sys_->starts().size(), 1u);
    const InstallerCommand start = sys_->starts()[0];
    EXPECT_EQ(start.file, utf8_path(dir) + "\\bin\\Velmorant_0.1.4_x64-setup.exe");
    EXPECT_EQ(start.args, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));
    EXPECT_EQ(sys_->exits(), std::vector<int>{0});
}

TEST_P(SignedPackage, TamperedIsRefusedAndNothingIsWrittenOrStarted) {
    const std::string package = read_file(PACKAGES / "package.zip");
    ASSERT_GT(package.size(), 100u);
    for (const std::size_t at : {std::size_t{0}, package.size() / 2, package.size() - 1}) {
        SCOPED_TRACE(at);
        std::string tampered = package;
        tampered[at] ^= 0x01;
        const auto r = check_and_install(tampered);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update signature does not match the package");
    }
    EXPECT_TRUE(sys_->dirs().empty());
    EXPECT_TRUE(sys_->starts().empty());
    EXPECT_TRUE(sys_->exits().empty());
}

// From the check of its bytes until it has started, nobody can change, replace or remove the
// installer, nor move its folder away.
TEST_P(SignedPackage, InstallerIsHeldUntilItHasStarted) {
    bool tried = false;
    sys_->on_start = [&](const InstallerCommand& cmd) {
        tried = true;
        const fs::path installer = fs::path(std::u8string(cmd.file.begin(), cmd.file.end()));
        const fs::path dir = sys_->dirs().at(0);
        HANDLE h = CreateFileW(installer.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_FALSE(DeleteFileW(installer.c_str()));
        EXPECT_FALSE(MoveFileExW(installer.c_str(), (dir / "moved.exe").c_str(), 0));
        const fs::path away = dir.string() + "-away";
        EXPECT_FALSE(MoveFileExW(dir.c_str(), away.c_str(), 0));
        // Reading it, as the start does, still works.
        h = CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    };
    const auto r = check_and_install(read_file(PACKAGES / "package.zip"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(tried);
    EXPECT_TRUE(read_file(sys_->dirs().at(0) / INSTALLER) == read_file(PACKAGES / "content" / INSTALLER));
}

// A file of the refused install that is busy for a moment does not keep its folder; one that
// stays busy is reported.
TEST_P(SignedPackage, RefusedInstallRemovesItsFolderOrSaysWhyNot) {
    for (const bool stays_busy : {false, true}) {
        SCOPED_TRACE(stays_busy);
        sys_ = std::make_shared<RecordingSystem>();
        sys_->start_error = "no start";
        HANDLE busy = INVALID_HANDLE_VALUE;
        std::thread release;
        sys_->on_start = [&](const InstallerCommand&) {
            busy = CreateFileW((sys_->dirs().at(0) / "readme.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
            ASSERT_NE(busy, INVALID_HANDLE_VALUE);
            if (!stays_busy)
                release = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    CloseHandle(std::exchange(busy, INVALID_HANDLE_VALUE));
                });
        };
        const auto r = check_and_install(read_file(PACKAGES / "package.zip"));
        if (release.joinable()) release.join();
        if (busy != INVALID_HANDLE_VALUE) CloseHandle(busy);
        ASSERT_FALSE(r);
        const fs::path dir = sys_->dirs().at(0);
        if (stays_busy) {
            const std::string start = "no start (the temporary folder " + utf8_path(dir) + " could not be removed: ";
            EXPECT_EQ(r.error().substr(0, start.size()), start);
            EXPECT_TRUE(fs::exists(dir));
        } else {
            EXPECT_EQ(r.error(), "no start");
            EXPECT_FALSE(fs::exists(dir));
        }
        TearDown();
    }
}

// A refused install's folder goes, and a junction planted in it goes without what it leads to.
TEST_P(SignedPackage, RefusedInstallRemovesAJunctionInItsFolderNotWhatItLeadsTo) {
    const testing::TempDir outside;
    std::ofstream(outside.path() / "keep.txt") << "keep";
    bool junction = false;
    sys_->start_error = "no start";
    sys_->on_start = [&](const InstallerCommand&) {
        junction = testing::make_junction(sys_->dirs().at(0) / "junction", outside.path());
    };
    const auto r = check_and_install(read_file(PACKAGES / "package.zip"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no start");
    EXPECT_FALSE(fs::exists(sys_->dirs().at(0)));
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "keep");
    if (!junction) std::cerr << "not checked: this system cannot make a junction\n";
}

// What a finished update leaves (its installer was started, then the program ended) and what a
// refused one could not remove go at the next check; a folder that an install under way holds
// stays until it is let go.
TEST_P(SignedPackage, FinishedAndRefusedFoldersGoAtTheNextCheck) {
    const std::string package = read_file(PACKAGES / "package.zip");
    // Refused, with a file of it busy past the removal.
    sys_->start_error = "no start";
    HANDLE busy = INVALID_HANDLE_VALUE;
    sys_->on_start = [&](const InstallerCommand&) {
        busy = CreateFileW((sys_->dirs().back() / "readme.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    };
    ASSERT_FALSE(check_and_install(package));
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    CloseHandle(busy);
    const fs::path refused = sys_->dirs().at(0);
    ASSERT_TRUE(fs::exists(refused));

    // Finished: its check removes the refused one, and it stays itself.
    sys_->start_error.reset();
    sys_->on_start = nullptr;
    ASSERT_TRUE(check_and_install(package));
    EXPECT_FALSE(fs::exists(refused));
    const fs::path finished = sys_->dirs().at(1);
    ASSERT_TRUE(fs::exists(finished / INSTALLER));

    // One that an install under way holds.
    auto held = sys_->make_private_dir();
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(testing::put_file(*sys_, *held, "velmorant-update.exe", "MZ"));

    auto updater = this->updater();
    ASSERT_TRUE(updater) << updater.error();
    ASSERT_TRUE(updater->check());
    EXPECT_FALSE(fs::exists(finished));
    EXPECT_TRUE(fs::exists(held->path / "velmorant-update.exe"));
    held->lock.reset();
    ASSERT_TRUE(updater->check());
    EXPECT_FALSE(fs::exists(held->path));
    // The levels above stay for the next update.
    EXPECT_TRUE(fs::is_directory(sys_->program_dir / "updates"));
}

// The machine's program data folder.
fs::path program_data() {
    PWSTR raw = nullptr;
    EXPECT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &raw)));
    fs::path out = raw != nullptr ? fs::path(raw) : fs::path();
    CoTaskMemFree(raw);
    return out;
}

// Any user may make folders and files in the machine's program data. What one put there as
// `Velmorant` beforehand, a folder of their own or a file, does not keep an update from being
// staged in the program's folder, checked and started, and stays as it was.
TEST_P(SignedPackage, IsStagedCheckedAndStartedWhateverTheMachinesProgramDataHolds) {
    const fs::path planted = program_data() / "Velmorant";
    if (fs::exists(planted)) GTEST_SKIP() << planted << " is there already";
    const std::string user = testing::current_user_sid();
    const std::string package = read_file(PACKAGES / "package.zip");
    const fs::path level = program_folder() / "updates";
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder" : "a file");
        const bool level_was_there = fs::exists(level);
        if (folder) {
            ASSERT_TRUE(CreateDirectoryW(planted.c_str(), nullptr));
            ASSERT_TRUE(testing::write_test_file(planted / "theirs", "y"));
        } else {
            ASSERT_TRUE(testing::write_test_file(planted, "x"));
        }
        sys_ = std::make_shared<RecordingSystem>();
        sys_->program_dir.clear();  // the running program's own
        const auto r = check_and_install(package);
        EXPECT_TRUE(r) << r.error();
        ASSERT_EQ(sys_->dirs().size(), 1u);
        const fs::path dir = sys_->dirs()[0];
        EXPECT_EQ(dir.parent_path(), level);
        EXPECT_EQ(read_file(dir / INSTALLER), read_file(PACKAGES / "content" / INSTALLER));
        ASSERT_EQ(sys_->starts().size(), 1u);
        EXPECT_EQ(sys_->starts()[0].file, utf8_path(dir) + "\\bin\\Velmorant_0.1.4_x64-setup.exe");
        EXPECT_EQ(sys_->exits(), std::vector<int>{0});
        EXPECT_EQ(folder ? read_file(planted / "theirs") : read_file(planted), folder ? "y" : "x");

        // What this test made goes with it, once the System has let go of the level.
        TearDown();
        sys_ = std::make_shared<RecordingSystem>();
        if (!level_was_there) RemoveDirectoryW(level.c_str());
        std::error_code ec;
        fs::remove_all(planted, ec);
    }
}

INSTANTIATE_TEST_SUITE_P(BothForms, SignedPackage,
                         ::testing::Values(SignatureForm{"prehashed", "prehashed.minisig", true},
                                           SignatureForm{"legacy", "legacy.minisig", false}),
                         [](const ::testing::TestParamInfo<SignatureForm>& info) { return info.param.name; });

// The real start of a held installer: a copy of this test program, which lists its tests into
// a file when started.
TEST(HeldInstaller, StillStarts) {
    const testing::TempDir base;
    System sys;
    sys.program_dir = base.path();
    auto dir = sys.make_private_dir();
    ASSERT_TRUE(dir) << dir.error();
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const std::string program = read_file(self);
    const fs::path installer = dir->path / "velmorant-update.exe", listed = dir->path.string() + "-listed.xml";
    ASSERT_TRUE(testing::put_file(sys, *dir, "velmorant-update.exe", program));
    auto held = sys.hold_file(*dir, "velmorant-update.exe", blake2b_512(program));
    ASSERT_TRUE(held) << held.error();
    HANDLE h = CreateFileW(installer.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);

    const auto started =
        sys.start_installer({utf8_path(installer), {"--gtest_list_tests", "--gtest_output=xml:" + utf8_path(listed)}},
                            *dir, *held);
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 600 && !fs::exists(listed); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(read_file(listed).find("StillStarts"), std::string::npos);

    held->reset();
    dir->lock.reset();
    std::error_code ec;
    for (int i = 0; i < 300; ++i) {
        ec.clear();
        fs::remove_all(dir->path, ec);  // the copy may still be ending
        if (!ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(ec) << ec.message();
    fs::remove(listed, ec);
}

// A package of exactly the largest size a package may have is taken in whole and installed.
TEST(BoundPackage, IsInstalled) {
    const std::string package = read_file(PACKAGES / "bound.exe");
    ASSERT_EQ(package.size(), MAX_PACKAGE_BYTES);
    const json release = {{"version", "0.1.4"},
                          {"url", PACKAGE_URL},
                          {"signature", util::base64_encode(read_file(PACKAGES / "bound.minisig"))}};
    auto transport = std::make_shared<ScriptedTransport>();
    transport->push(answer(200, release.dump()));
    transport->push(answer(200, package, {{"Content-Length", std::to_string(package.size())}}));
    auto sys = std::make_shared<RecordingSystem>();
    UpdaterOptions o;
    o.endpoint = ENDPOINT;
    o.pubkey = util::base64_encode(read_file(PACKAGES / "key.pub"));
    o.transport = transport;
    o.system = sys;
    const auto found = Updater::create(std::move(o))->check();
    ASSERT_TRUE(found && *found);
    const auto r = (*found)->download_and_install({});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(sys->dirs().size(), 1u);
    EXPECT_EQ(fs::file_size(sys->dirs()[0] / "velmorant-update.exe"), MAX_PACKAGE_BYTES);
    EXPECT_EQ(sys->exits(), std::vector<int>{0});
    for (const auto& d : sys->dirs()) fs::remove_all(d);
}

const fs::path START_RECORDER = VELMORANT_START_RECORDER;

// An update found over a transport of its own, to install bytes of the test's own with: the
// install itself checks no signature, the download does.
Update update_for(const std::shared_ptr<RecordingSystem>& sys) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->fallback = [](const api::TransportRequest&) {
        return answer(200, R"({"version":"0.1.4","url":")" + PACKAGE_URL + R"(","signature":"s"})");
    };
    UpdaterOptions o;
    o.endpoint = ENDPOINT;
    o.transport = transport;
    o.system = sys;
    return **Updater::create(std::move(o))->check();
}

// Removes `dir` once the programs started from it have let it go.
void remove_when_let_go(const fs::path& dir) {
    std::error_code ec;
    EXPECT_TRUE(testing::eventually([&] { return fs::remove_all(dir, ec), !ec; }, std::chrono::seconds(60)))
        << dir << ": " << ec.message();
}

// The environment variable `name`; nullopt when it is not set.
std::optional<std::wstring> environment(const wchar_t* name) {
    std::wstring value(32767, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 || n >= value.size()) return std::nullopt;
    value.resize(n);
    return value;
}

// The environment variable `name` set to `value` for as long as this lives.
class EnvironmentChange {
public:
    EnvironmentChange(const wchar_t* name, const std::wstring& value) : name_(name), old_(environment(name)) {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~EnvironmentChange() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// An installer is started by its full path, in its update folder, with the update arguments.
TEST(InstallerStart, RunsInItsUpdateFolder) {
    auto sys = std::make_shared<RecordingSystem>();
    sys->real_start = true;
    const std::string recorder = read_file(START_RECORDER);
    ASSERT_EQ(recorder.substr(0, 2), "MZ");
    const auto r = update_for(sys).install(recorder);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sys->exits(), std::vector<int>{0});
    ASSERT_EQ(sys->starts().size(), 1u);
    const InstallerCommand start = sys->starts()[0];
    const fs::path dir = sys->dirs().at(0);
    const fs::path installer = dir / "velmorant-update.exe";
    EXPECT_EQ(start.file, utf8_path(installer));
    const fs::path note = installer.wstring() + L".started";
    // Read until it is whole: under wine a note just renamed into place was once read empty
    // (one run in 300, eight at once).
    std::string seen;
    ASSERT_TRUE(testing::eventually(
        [&] { return seen = read_file(note), std::count(seen.begin(), seen.end(), '\n') == 2; },
        std::chrono::seconds(60)))
        << seen;
    const auto line_end = seen.find('\n');
    ASSERT_NE(line_end, std::string::npos) << seen;
    const std::string folder = seen.substr(0, line_end);
    EXPECT_TRUE(fs::equivalent(fs::path(std::u8string(folder.begin(), folder.end())), dir)) << folder;
    std::vector<std::string> line{start.file};
    line.insert(line.end(), start.args.begin(), start.args.end());
    EXPECT_EQ(seen.substr(line_end + 1), util::windows_command_line(line) + "\n");
    remove_when_let_go(dir);
}

// The system's folder, as the system has it.
std::wstring system_folder() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    EXPECT_GT(n, 0u);
    return std::wstring(buf, n);
}

// The process that this one started from the program named `name`, opened; null when none.
HANDLE child_named(const wchar_t* name) {
    HANDLE found = nullptr;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, name) == 0)
            found = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                entry.th32ProcessID);
    CloseHandle(snapshot);
    return found;
}

// An MSI package goes to the system's own msiexec, though the environment leads elsewhere: the
// system folder that SYSTEMROOT names and the first folder of PATH hold an msiexec.exe of the
// test's own, which notes it when it is started.
TEST(InstallerStart, MsiGoesToTheSystemsOwnMsiexecWhateverTheEnvironmentSays) {
    const testing::TempDir planted;
    fs::create_directories(planted.path() / "System32");
    const fs::path theirs = planted.path() / "System32" / "msiexec.exe";
    fs::copy_file(START_RECORDER, theirs);
    const EnvironmentChange root(L"SYSTEMROOT", planted.path().wstring());
    const EnvironmentChange path(L"PATH", theirs.parent_path().wstring() + L";" + environment(L"PATH").value_or(L""));
    auto sys = std::make_shared<RecordingSystem>();
    sys->real_start = true;
    const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(5000, 'm');
    const auto r = update_for(sys).install(msi);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sys->exits(), std::vector<int>{0});
    const std::wstring system_msiexec = system_folder() + L"\\msiexec.exe";
    ASSERT_EQ(sys->starts().size(), 1u);
    EXPECT_EQ(sys->starts()[0].file, platform::win::to_utf8(system_msiexec).value_or("?"));

    // The process started is the system's msiexec, which refuses this package and ends.
    HANDLE child = child_named(L"msiexec.exe");
    ASSERT_NE(child, nullptr);
    wchar_t image[MAX_PATH];
    DWORD length = MAX_PATH;
    ASSERT_TRUE(QueryFullProcessImageNameW(child, 0, image, &length));
    EXPECT_TRUE(fs::equivalent(fs::path(std::wstring(image, length)), fs::path(system_msiexec))) << image;
    if (WaitForSingleObject(child, 120000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "msiexec did not end";
        TerminateProcess(child, 1);
        WaitForSingleObject(child, 10000);
    }
    CloseHandle(child);
    EXPECT_FALSE(fs::exists(theirs.wstring() + L".started"));
    remove_when_let_go(sys->dirs().at(0));
}

}  // namespace
}  // namespace velmorant::updater
