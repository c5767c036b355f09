// The signature check against signatures that minisign itself made.
#include <gtest/gtest.h>

#include "updater/signature.hpp"
#include "updater/update_fixture.hpp"
#include "util/base64.hpp"

namespace velmorant::updater {
namespace {

using testing::MinisignKey;
using testing::SignMode;

// key_ signs the packages under test; other_ stands for a different key.
class SignatureTest : public velmorant::testing::TwoKeyTest {
protected:
    // 100005 bytes: "MZ", then 100000 bytes of 0x5a, then "end".
    const std::string package_ = "MZ" + std::string(100000, '\x5a') + "end";
};

TEST_F(SignatureTest, AcceptsBothTags) {
    for (const auto mode : {SignMode::Plain, SignMode::Prehashed}) {
        const auto sig = key_->sign(package_, mode);
        // minisign's own check first shows that the fixture made a valid signature, so a failure
        // below lies in the updater's check.
        ASSERT_TRUE(key_->minisign_verifies(package_, sig));
        const auto decoded = decode_signature(sig);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->prehashed, mode == SignMode::Prehashed);
        const auto r = verify_package(package_, key_->pubkey(), sig, "0.1.4");
        EXPECT_TRUE(r) << r.error();
    }
}

TEST_F(SignatureTest, RefusesATamperedPackage) {
    for (const auto mode : {SignMode::Plain, SignMode::Prehashed}) {
        const auto sig = key_->sign(package_, mode);
        // Flipping the lowest bit of the first, middle or last byte must break the match, and so
        // must appending a byte.
        for (const std::size_t at : {std::size_t{0}, package_.size() / 2, package_.size() - 1}) {
            std::string tampered = package_;
            tampered[at] ^= 0x01;
            const auto r = verify_package(tampered, key_->pubkey(), sig, "0.1.4");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "the update signature does not match the package");
        }
        const auto r = verify_package(package_ + "x", key_->pubkey(), sig, "0.1.4");
        EXPECT_FALSE(r);
    }
}

TEST_F(SignatureTest, RefusesAnotherKey) {
    const auto sig = other_->sign(package_, SignMode::Prehashed);
    const auto r = verify_package(package_, key_->pubkey(), sig, "0.1.4");
    ASSERT_FALSE(r);
    // rfind at position 0 tests for the prefix; the key id text that follows it varies.
    EXPECT_EQ(r.error().rfind("the update was signed with another key (key id ", 0), 0u) << r.error();
}

TEST_F(SignatureTest, RefusesAForgedTrustedComment) {
    // The trusted comment is replaced after signing; the package signature still matches.
    const auto sig = *util::base64_decode(key_->sign(package_, SignMode::Prehashed, "timestamp:1\tversion:0.1.4"));
    std::string forged = sig;
    forged.replace(forged.find("version:0.1.4"), 13, "version:0.1.5");
    const auto r = verify_package(package_, key_->pubkey(), util::base64_encode(forged), "0.1.5");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update signature's trusted comment does not match its signature");
}

TEST_F(SignatureTest, TrustedCommentVersionMustMatchTheRelease) {
    struct Case {
        std::optional<std::string> comment;
        const char* release;
        bool ok;
    };
    // A differing version field fails, while a comment with no version field, or minisign's
    // default comment (nullopt), is accepted.
    const Case cases[] = {
        {"timestamp:1\tversion:0.1.5", "0.1.4", false},
        {"timestamp:1\tversion:0.1.4", "0.1.4", true},
        {"version:0.1.4\tfile:x", "0.1.4", true},
        {"version:v0.1.4", "v0.1.4", true},  // neither parses: exact text
        {"version:v0.1.4", "0.1.4", false},
        {"timestamp:1\tfile:x", "0.1.4", true},  // no field: accepted
        {std::nullopt, "0.1.4", true},            // minisign's own comment
    };
    for (const auto& c : cases) {
        const auto sig = key_->sign(package_, SignMode::Plain, c.comment);
        const auto r = verify_package(package_, key_->pubkey(), sig, c.release);
        EXPECT_EQ(r.has_value(), c.ok) << c.comment.value_or("(default)") << " / " << c.release;
        // Only failing cases reach this check, and each has a version field, so
        // trusted_comment_version returns a value there.
        if (!c.ok && !r) {
            EXPECT_EQ(r.error(), "the update signature is for version " + *trusted_comment_version(*c.comment) +
                                     ", the release is version " + c.release);
        }
    }
}

TEST_F(SignatureTest, RefusesUnreadableKeysAndSignatures) {
    const auto sig = key_->sign(package_, SignMode::Plain);
    // An unreadable key and an unreadable signature each get their own message.
    EXPECT_EQ(verify_package(package_, "not base64", sig, "0.1.4").error(), "the update public key could not be decoded");
    EXPECT_EQ(verify_package(package_, key_->pubkey(), "bm9wZQ==", "0.1.4").error(),
              "the update signature could not be decoded");
}

}  // namespace
}  // namespace velmorant::updater
