/*
 * Checks parse_semver against strict semantic versioning: which strings it accepts, and how parsed
 * versions compare, both in order and in equality.
 */
#include <gtest/gtest.h>

#include "updater/version.hpp"

namespace velmorant::updater {
namespace {

TEST(SemVer, ReadsOnlyStrictVersions) {
    for (const char* good : {"0.1.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                             "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001"})
        EXPECT_TRUE(parse_semver(good)) << good;
    // Refused are leading zeros in any numeric part, including a numeric prerelease identifier,
    // and empty or dangling prerelease and build parts. So are surrounding spaces, a "v" prefix, a
    // non-ASCII character and a twenty-digit major, which is beyond any 64-bit value.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                            "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-é", "a.b.c",
                            "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(SemVer, OrdersByPrecedence) {
    // Each is lower than the next (the chain of semver.org).
    const char* chain[] = {"0.1.2",         "0.1.3-alpha",  "0.1.3-alpha.1", "0.1.3-alpha.beta", "0.1.3-beta",
                           "0.1.3-beta.2",  "0.1.3-beta.11", "0.1.3-rc.1",  "0.1.3",            "0.1.4",
                           "0.2.0",         "0.10.0",       "1.0.0",        "2.0.0"};
    // Every neighbouring pair is checked both ways. Numeric identifiers compare as numbers, so
    // beta.2 < beta.11, and a prerelease ranks below its release, so 0.1.3-rc.1 < 0.1.3.
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        EXPECT_LT(*parse_semver(chain[i]), *parse_semver(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
        EXPECT_GT(*parse_semver(chain[i + 1]), *parse_semver(chain[i]));
    }
    // Build metadata takes no part in the order, but does in equality.
    EXPECT_EQ(*parse_semver("0.1.3+a") <=> *parse_semver("0.1.3+b"), std::strong_ordering::equal);
    EXPECT_NE(*parse_semver("0.1.3+a"), *parse_semver("0.1.3+b"));
    EXPECT_EQ(*parse_semver("0.1.3"), *parse_semver("0.1.3"));
}

}  // namespace
}  // namespace velmorant::updater
