/*
 * Drives the minisign program through the shell to make a password-free key pair for each
 * MinisignKey, to sign bytes and to check signatures. Each call writes its input into the key's
 * own temporary folder, runs minisign on the files there and reads the result back as base64. A
 * failing minisign run is reported to gtest with ADD_FAILURE rather than thrown, so the test keeps
 * running and is marked failed.
 */
#include "updater/update_fixture.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace velmorant::testing {
namespace {

// Standard input comes from /dev/null so minisign can never wait on the terminal; only the exit
// status of std::system is used, and all output is discarded.
int run(const std::string& cmd) { return std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()); }

// Truncates, so a file name that is reused holds exactly these bytes.
void write(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Single quotes for the shell; the texts of the tests hold no single quote.
std::string sh(const std::string& s) { return "'" + s + "'"; }

}  // namespace

MinisignKey::MinisignKey() {
    const auto pub = dir_.path() / "key.pub", sec = dir_.path() / "key.sec";
    if (run("minisign -G -W -p " + sh(pub) + " -s " + sh(sec)) != 0) ADD_FAILURE() << "minisign -G failed";
    pubkey_ = util::base64_encode(read_file(pub));
}

std::string MinisignKey::sign(const std::string& bytes, SignMode mode,
                              const std::optional<std::string>& trusted_comment) const {
    // The function-local counter is shared by every key and is atomic, so repeated or concurrent
    // signings each get a file name of their own.
    static std::atomic<int> n{0};
    const auto file = dir_.path() / ("package-" + std::to_string(++n));
    const auto sig = fs::path(file.string() + ".minisig");
    write(file, bytes);
    // "-l" is added only for Plain; Prehashed uses minisign's default mode.
    std::string cmd = "minisign -S " + std::string(mode == SignMode::Plain ? "-l " : "") + "-s " +
                      sh(dir_.path() / "key.sec") + " -m " + sh(file) + " -x " + sh(sig);
    if (trusted_comment) cmd += " -t " + sh(*trusted_comment);
    if (run(cmd) != 0) ADD_FAILURE() << "minisign -S failed: " << cmd;
    return util::base64_encode(read_file(sig));
}

bool MinisignKey::minisign_verifies(const std::string& bytes, const std::string& signature) const {
    static std::atomic<int> n{0};
    const auto file = dir_.path() / ("check-" + std::to_string(++n));
    write(file, bytes);
    // minisign -V reads the signature from the file's name plus ".minisig", so the decoded
    // signature is written there.
    write(file.string() + ".minisig", *util::base64_decode(signature));
    return run("minisign -V -p " + sh(dir_.path() / "key.pub") + " -m " + sh(file)) == 0;
}

}  // namespace velmorant::testing
