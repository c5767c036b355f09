/*
 * Tests how the updater reads a release description in JSON. It checks which platform keys are
 * tried for each installer kind, that a version not above CURRENT gives no update, and which entry
 * is chosen among the platform keys and a top-level url. It also checks the exact error for each
 * malformed field and which RFC 3339 dates pass. entry builds a platform object whose signature is
 * "sig-" plus its url, so a case can check that the url and the signature came from one entry.
 */
#include <gtest/gtest.h>

#include "updater/release.hpp"

namespace velmorant::updater {
namespace {

// The running version every case compares against; dereferencing needs the literal to parse.
const SemVer CURRENT = *parse_semver("0.1.3");

std::string entry(const std::string& url) { return R"({"url":")" + url + R"(","signature":"sig-)" + url + R"("})"; }

TEST(Release, KeysFollowTheInstallerKind) {
    // The kind-specific key is tried before the generic one, and Unknown has only the generic key.
    EXPECT_EQ(platform_keys(InstallerKind::Nsis), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
    EXPECT_EQ(platform_keys(InstallerKind::Msi), (std::vector<std::string>{"windows-x86_64-msi", "windows-x86_64"}));
    EXPECT_EQ(platform_keys(InstallerKind::Unknown), (std::vector<std::string>{"windows-x86_64"}));
    EXPECT_EQ(installer_kind_from_marker("nsis"), InstallerKind::Nsis);
    EXPECT_EQ(installer_kind_from_marker("msi"), InstallerKind::Msi);
    EXPECT_EQ(installer_kind_from_marker(""), InstallerKind::Unknown);
    // Markers match case-sensitively, so "NSIS" is Unknown.
    EXPECT_EQ(installer_kind_from_marker("NSIS"), InstallerKind::Unknown);
}

TEST(Release, NoUpdateForEqualOrLowerVersions) {
    // Under semantic versioning a prerelease of 0.1.3 is lower and build metadata is ignored, so
    // neither counts as newer.
    for (const char* v : {"0.1.3", "0.1.2", "0.0.9", "0.1.3-rc.1", "0.1.3+build.7"}) {
        // No package listed at all: a version that is no update is not looked at further.
        const auto r = read_release(std::string(R"({"version":")") + v + "\"}", CURRENT, InstallerKind::Nsis);
        ASSERT_TRUE(r) << v << ": " << r.error();
        // An empty optional means no update, which is a success, not an error.
        EXPECT_FALSE(*r) << v;
    }
}

TEST(Release, ChoosesThePackage) {
    struct Case {
        const char* name;
        InstallerKind kind;
        std::string platforms;
        std::string top;  // extra top-level members
        std::string url;  // expected package address
    };
    // Tracing "MSI key first": windows-x86_64-msi is tried, then windows-x86_64, so entry m wins
    // even though the NSIS entry comes first in the object. A top-level url is taken even when
    // platforms lists a key for the kind or is null.
    const Case cases[] = {
        {"generic key only, NSIS copy", InstallerKind::Nsis, R"({"windows-x86_64":)" + entry("g") + "}", "", "g"},
        {"NSIS key first", InstallerKind::Nsis,
         R"({"windows-x86_64":)" + entry("g") + R"(,"windows-x86_64-nsis":)" + entry("n") + "}", "", "n"},
        {"MSI key first", InstallerKind::Msi,
         R"({"windows-x86_64-nsis":)" + entry("n") + R"(,"windows-x86_64-msi":)" + entry("m") +
             R"(,"windows-x86_64":)" + entry("g") + "}",
         "", "m"},
        {"unknown kind ignores kind keys", InstallerKind::Unknown,
         R"({"windows-x86_64-nsis":)" + entry("n") + R"(,"windows-x86_64":)" + entry("g") + "}", "", "g"},
        {"top-level url wins", InstallerKind::Nsis, R"({"windows-x86_64-nsis":)" + entry("n") + "}",
         R"(,"url":"top","signature":"sig-top")", "top"},
        {"top-level url without platforms", InstallerKind::Unknown, "null", R"(,"url":"top","signature":"sig-top")",
         "top"},
    };
    for (const auto& c : cases) {
        const std::string body = R"({"version":"0.1.4","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":)" +
                                 c.platforms + c.top + "}";
        const auto r = read_release(body, CURRENT, c.kind);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        ASSERT_TRUE(*r) << c.name;
        EXPECT_EQ((*r)->url, c.url) << c.name;
        EXPECT_EQ((*r)->signature, "sig-" + c.url) << c.name;
        EXPECT_EQ((*r)->version, "0.1.4");
        EXPECT_EQ((*r)->notes, "n");
        EXPECT_EQ((*r)->pub_date, "2026-12-01T10:00:00Z");
        // raw keeps the whole parsed document; dumps are compared so that formatting does not
        // matter.
        EXPECT_EQ((*r)->raw.at("platforms").dump(), json::parse(c.platforms).dump());
    }
}

TEST(Release, FailuresNameWhatWasMissing) {
    struct Case {
        std::string body;
        InstallerKind kind;
        std::string error;
    };
    // notes, pub_date and a non-object platforms are checked before a package is looked for: those
    // cases list no package, yet each fails on its field. A missing package names the tried keys
    // in order.
    const Case cases[] = {
        {"[1]", InstallerKind::Nsis, "the release description could not be read"},
        {"{oops", InstallerKind::Nsis, "the release description could not be read"},
        {"{}", InstallerKind::Nsis, "the release description has no \"version\""},
        {R"({"version":4})", InstallerKind::Nsis, "\"version\" of the release description is not a text"},
        {R"({"version":"v0.2.0"})", InstallerKind::Nsis, "the release version \"v0.2.0\" is not a semantic version"},
        {R"({"version":"0.2.0"})", InstallerKind::Nsis,
         "none of the platform keys \"windows-x86_64-nsis\", \"windows-x86_64\" is listed under \"platforms\" of the release"},
        {R"({"version":"0.2.0","platforms":{"windows-x86_64-nsis":{}}})", InstallerKind::Msi,
         "none of the platform keys \"windows-x86_64-msi\", \"windows-x86_64\" is listed under \"platforms\" of the release"},
        {R"({"version":"0.2.0","platforms":{"windows-x86_64-nsis":{}}})", InstallerKind::Unknown,
         "none of the platform keys \"windows-x86_64\" is listed under \"platforms\" of the release"},
        {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"signature":"s"}}})", InstallerKind::Nsis,
         "the release's platform \"windows-x86_64\" has no \"url\""},
        {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u"}}})", InstallerKind::Nsis,
         "the release's platform \"windows-x86_64\" has no \"signature\""},
        {R"({"version":"0.2.0","url":"u"})", InstallerKind::Nsis, "the release has a \"url\" but no \"signature\""},
        {R"({"version":"0.2.0","platforms":[]})", InstallerKind::Nsis,
         "\"platforms\" of the release description is not an object"},
        {R"({"version":"0.2.0","notes":7})", InstallerKind::Nsis, "\"notes\" of the release description is not a text"},
        {R"({"version":"0.2.0","pub_date":"yesterday"})", InstallerKind::Nsis,
         "\"pub_date\" of the release description is not an RFC 3339 date and time"},
    };
    for (const auto& c : cases) {
        const auto r = read_release(c.body, CURRENT, c.kind);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.error) << c.body;
    }
}

TEST(Release, Rfc3339Dates) {
    // Accepted: a leap second at :60, lowercase z or t, a space in place of T, fractions, and
    // offsets with two-digit hours.
    for (const char* good : {"2026-12-15T10:00:00Z", "2024-02-29T23:59:60z", "2026-12-15t10:00:00.123+03:00",
                             "2026-12-15 10:00:00-00:30"})
        EXPECT_TRUE(is_rfc3339(good)) << good;
    // Refused: a date alone, no offset, a leap day in a non-leap year, month 13, hour 24, a dot
    // without digits, a one-digit offset hour, and a trailing space.
    for (const char* bad : {"2026-12-15", "2026-12-15T10:00:00", "2023-02-29T10:00:00Z", "2026-13-01T10:00:00Z",
                            "2026-12-15T24:00:00Z", "2026-12-15T10:00:00.Z", "2026-12-15T10:00:00+3:00",
                            "2026-12-15T10:00:00Z "})
        EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

}  // namespace
}  // namespace velmorant::updater
