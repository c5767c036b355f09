#pragma once
// Peers for the updater's tests: minisign keys made for the run and signatures made by the
// minisign program itself, ZIP archives, and (recording_system.hpp) a System that records the
// installer start and the exit instead of doing them.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "updater/make_zip.hpp"
#include "updater/recording_system.hpp"

namespace velmorant::testing {

enum class SignMode { Plain, Prehashed };  // the tags "Ed" and "ED"

// A minisign key pair without a password, made by `minisign -G -W` in a folder of its own.
class MinisignKey {
public:
    MinisignKey();
    // Base64 of the public key file, as the build setting holds it.
    const std::string& pubkey() const { return pubkey_; }
    // Base64 of the signature file that `minisign -S` writes for `bytes` ("-l" for Plain);
    // `trusted_comment` replaces minisign's own ("timestamp:...<TAB>file:...").
    std::string sign(const std::string& bytes, SignMode mode,
                     const std::optional<std::string>& trusted_comment = std::nullopt) const;
    // Whether `minisign -V` accepts the signature (the reference check of the format).
    bool minisign_verifies(const std::string& bytes, const std::string& signature) const;

private:
    TempDir dir_;
    std::string pubkey_;
};

// A suite with two keys made once for all its tests: the trusted one and another.
class TwoKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = new MinisignKey();
        other_ = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
        key_ = other_ = nullptr;
    }
    static inline MinisignKey* key_ = nullptr;
    static inline MinisignKey* other_ = nullptr;
};

}  // namespace velmorant::testing
