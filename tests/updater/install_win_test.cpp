// The Windows build's updater on its own download-and-install path: the release description,
// the package and its signature come from an in-process transport, the package is a ZIP archive
// that minisign signed natively before this test (the step sign_packages, in both signature
// forms), the Windows System unpacks the installer into a private folder, and the installer
// start and the exit are recorded.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "api/scripted_transport.hpp"
#include "support/support.hpp"
#include "updater/recording_system.hpp"
#include "updater/signature.hpp"
#include "updater/updater.hpp"
#include "util/base64.hpp"

namespace velmorant::updater {
namespace {

using api::test::answer;
using api::test::ScriptedTransport;
using testing::read_file;
using testing::RecordingSystem;
namespace fs = std::filesystem;

const fs::path PACKAGES = VELMORANT_SIGNED_PACKAGES;
const std::string ENDPOINT = "https://updates.velmorant.example/app/desktop.json";
const std::string PACKAGE_URL = "https://updates.velmorant.example/Velmorant_0.1.4_x64.zip";
const fs::path INSTALLER = fs::path("bin") / "Velmorant_0.1.4_x64-setup.exe";  // in the archive

// Who is allowed what on a file or folder: the allow entries of its access list, each as the
// SID's text and the access mask.
std::vector<std::pair<std::string, ACCESS_MASK>> allowed(const fs::path& p) {
    std::vector<std::pair<std::string, ACCESS_MASK>> out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS) {
        ADD_FAILURE() << "GetNamedSecurityInfoW failed for " << p;
        return out;
    }
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        char* text = nullptr;
        if (!ConvertSidToStringSidA(&allow->SidStart, &text)) continue;
        out.emplace_back(text, allow->Mask);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

// The SID's text of the user this process runs as.
std::string current_user_sid() {
    HANDLE token = nullptr;
    std::string out;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::vector<unsigned char> buf(len);
    char* text = nullptr;
    if (len > 0 && GetTokenInformation(token, TokenUser, buf.data(), len, &len) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        out = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

const std::string LOCAL_SYSTEM = "S-1-5-18";
// Every right that changes, replaces or removes a file, or adds to or removes from a folder.
constexpr ACCESS_MASK CHANGE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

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
        UpdaterOptions o;
        o.endpoint = ENDPOINT;
        o.pubkey = util::base64_encode(read_file(PACKAGES / "key.pub"));
        o.installer_kind = InstallerKind::Nsis;
        o.transport = transport_;
        o.system = sys_;
        auto updater = Updater::create(std::move(o));
        if (!updater) return tl::unexpected("create: " + updater.error());
        auto found = updater->check();
        if (!found) return tl::unexpected("check: " + found.error());
        if (!*found) return tl::unexpected(std::string("check: no update"));
        return (*found)->download_and_install({});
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

    // A new folder in the system's temporary folder, with every file of the archive in it.
    ASSERT_EQ(sys_->dirs().size(), 1u);
    const fs::path dir = sys_->dirs()[0];
    EXPECT_EQ(fs::temp_directory_path() / dir.filename(), dir);
    EXPECT_EQ(dir.filename().string().rfind("velmorant-update-", 0), 0u) << dir;
    const fs::path installer = dir / INSTALLER;
    EXPECT_EQ(read_file(installer), read_file(PACKAGES / "content" / INSTALLER));
    EXPECT_EQ(read_file(dir / "readme.txt"), read_file(PACKAGES / "content" / "readme.txt"));

    // Only this user (and the system itself) may enter the folder, and only they may change
    // what is in it. (On Windows the files take the folder's list; wine gives new files one of
    // their own that lets everybody read them.)
    const std::string user = current_user_sid();
    ASSERT_FALSE(user.empty());
    const auto folder = allowed(dir);
    EXPECT_NE(std::find(folder.begin(), folder.end(), std::pair{user, ACCESS_MASK{FILE_ALL_ACCESS}}), folder.end());
    for (const auto& [sid, mask] : folder) EXPECT_TRUE(sid == user || sid == LOCAL_SYSTEM) << sid;
    for (const fs::path& file : {installer, dir / "readme.txt"}) {
        for (const auto& [sid, mask] : allowed(file)) {
            if (sid == user || sid == LOCAL_SYSTEM) continue;
            EXPECT_EQ(mask & CHANGE_RIGHTS, 0u) << file << ": " << sid;
        }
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

INSTANTIATE_TEST_SUITE_P(BothForms, SignedPackage,
                         ::testing::Values(SignatureForm{"prehashed", "prehashed.minisig", true},
                                           SignatureForm{"legacy", "legacy.minisig", false}),
                         [](const ::testing::TestParamInfo<SignatureForm>& info) { return info.param.name; });

}  // namespace
}  // namespace velmorant::updater
