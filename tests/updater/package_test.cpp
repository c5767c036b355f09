/*
 * Tests the updater's handling of downloaded packages and of minisign text. These are pure
 * functions: telling a package's format from its leading bytes, naming the installer kind,
 * building the command that launches it, vetting ZIP entry names, and decoding Base64-wrapped
 * signatures, public keys and the version in a trusted comment. A second group runs System's
 * private folders on the real file system under a TempDir. It checks that each folder is new, that
 * a file can be created only once, and that holding a file compares its bytes with a BLAKE2b-512
 * digest.
 */
#include <gtest/gtest.h>

#include "updater/package.hpp"
#include "updater/recording_system.hpp"
#include "updater/signature.hpp"
#include "updater/system.hpp"
#include "updater/unzip.hpp"
#include "build_settings.hpp"
#include "util/base64.hpp"
#include "support/support.hpp"

namespace velmorant::updater {
namespace {

using namespace std::string_literals;

TEST(Package, FormatByFirstBytes) {
    // Each pair maps leading bytes to a format. The signature ending 03 04 is still found after
    // other bytes, the one ending 05 06 only at the start, and an MZ or compound-file prefix cut
    // short is Invalid.
    const std::pair<std::string, PackageFormat> cases[] = {
        {"PK\x03\x04rest"s, PackageFormat::Zip},
        {"PK\x05\x06"s, PackageFormat::Zip},
        {"PK\x07\x08"s, PackageFormat::Zip},
        {"PK00PK\x03\x04"s, PackageFormat::Zip},
        {"PK00PK\x05\x06"s, PackageFormat::Invalid},
        {"PK\x03"s, PackageFormat::Invalid},
        {"MZ"s, PackageFormat::Nsis},
        {"MZ\x90\x00"s, PackageFormat::Nsis},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00"s, PackageFormat::Msi},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A"s, PackageFormat::Invalid},
        {"M"s, PackageFormat::Invalid},
        {""s, PackageFormat::Invalid},
        {"#!/bin/sh\n"s, PackageFormat::Invalid},
    };
    // Streaming the bytes into the message makes a failing case name itself.
    for (const auto& [bytes, format] : cases) EXPECT_EQ(detect_package(bytes), format) << bytes;
    // The kind follows the extension after any folders; a bare "exe" with no dot has none.
    EXPECT_EQ(installer_kind_of_name("a/b/setup.exe"), InstallerKind::Nsis);
    EXPECT_EQ(installer_kind_of_name("setup.msi"), InstallerKind::Msi);
    EXPECT_EQ(installer_kind_of_name("readme.txt"), std::nullopt);
    EXPECT_EQ(installer_kind_of_name("exe"), std::nullopt);
}

TEST(Package, InstallerCommands) {
    const std::string msiexec = "C:\\Windows\\System32\\msiexec.exe";
    // An NSIS installer runs itself, so the msiexec path plays no part and may be empty. The final
    // true appends /R and /ARGS for NSIS, and AUTOLAUNCHAPP=True for MSI.
    EXPECT_EQ(installer_command(InstallerKind::Nsis, "C:\\T\\u.exe", msiexec, false),
              (InstallerCommand{"C:\\T\\u.exe", {"/P", "/UPDATE"}}));
    EXPECT_EQ(installer_command(InstallerKind::Nsis, "C:\\T\\u.exe", "", true),
              (InstallerCommand{"C:\\T\\u.exe", {"/P", "/UPDATE", "/R", "/ARGS"}}));
    // An MSI package is run by msiexec, with the package path right after /i.
    EXPECT_EQ(installer_command(InstallerKind::Msi, "C:\\T\\u.msi", msiexec, false),
              (InstallerCommand{msiexec, {"/i", "C:\\T\\u.msi", "/passive", "/promptrestart"}}));
    EXPECT_EQ(installer_command(InstallerKind::Msi, "C:\\T\\u.msi", msiexec, true),
              (InstallerCommand{msiexec, {"/i", "C:\\T\\u.msi", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True"}}));
}

TEST(Package, ZipEntryNames) {
    // Dots inside a part, non-ASCII letters, and names that only begin like a device name (COM10,
    // CONFIG, nul_x, a bare LPT) are all allowed.
    for (const char* ok : {"setup.exe", "a/b/setup.msi", "a/", "a..b/c", "..a", "Установка.exe", "COM10.exe",
                           "CONFIG.exe", "console/x.exe", "nul_x.exe", "LPT", "a.b/c.d", ".hidden/x.exe"})
        EXPECT_TRUE(safe_entry_name(ok)) << ok;
    // Refused: empty, absolute or backslash-rooted names, any '..' part, any colon, a device name
    // in any part whatever its case or extensions, and parts ending in a dot or a space.
    for (const char* bad : {"", "/etc/passwd", "\\x", "C:x", "../x", "a/../../x", "a\\..\\x", "..",
                            // colons: a drive in the middle, a stream of a file
                            "bin/C:/x.exe", "readme.txt:x.exe", "a:", "a/b:c/d",
                            // device names, with extensions, in any case, in any part
                            "CON", "con.exe", "bin/NUL.txt", "Aux", "prn.tar.gz", "COM1.exe", "com0", "lpt9",
                            "LPT5.log", "COM\xC2\xB9.exe", "lpt\xC2\xB3", "nul .exe", "a/CON/b.exe",
                            // parts ending in a dot or a space
                            "setup.exe.", "setup.exe ", "bin./setup.exe", "bin /setup.exe", "./setup.exe", "a\\b.\\c"})
        EXPECT_FALSE(safe_entry_name(bad)) << bad;
}

// A signature file as minisign writes it, Base64-encoded as the release carries it.
std::string signature_text(const std::string& tag, const std::string& comment) {
    // The decoder's layout: a two-byte algorithm tag, an 8-byte key id of 0x01 and a 64-byte
    // signature of 0x02, then the trusted comment and a 64-byte global signature of 0x03, all
    // Base64-encoded once more.
    const std::string raw = tag + std::string(8, '\x01') + std::string(64, '\x02');
    return util::base64_encode("untrusted comment: x\n" + util::base64_encode(raw) + "\ntrusted comment: " + comment +
                               "\n" + util::base64_encode(std::string(64, '\x03')) + "\n");
}

TEST(Signature, DecodesTheSignatureText) {
    // The tag "Ed" decodes as a plain signature and "ED" as prehashed; any other casing or tag
    // gets the unsupported-algorithm error.
    const auto plain = decode_signature(signature_text("Ed", "timestamp:1\tfile:a"));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->prehashed);
    EXPECT_EQ(plain->trusted_comment, "timestamp:1\tfile:a");
    EXPECT_EQ(plain->key_id, (KeyId{1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(plain->global_signature[0], 3);
    const auto hashed = decode_signature(signature_text("ED", "x"));
    ASSERT_TRUE(hashed);
    EXPECT_TRUE(hashed->prehashed);
    for (const char* tag : {"Ee", "eD", "ed", "RW"}) {
        const auto r = decode_signature(signature_text(tag, "x"));
        ASSERT_FALSE(r) << tag;
        EXPECT_EQ(r.error(), "the update signature uses an unsupported algorithm");
    }
    // Empty text, invalid Base64, one line, and four lines that hold no signature all give the
    // same decode error.
    for (const std::string& bad : std::vector<std::string>{"", "!!!", util::base64_encode("one line\n"), util::base64_encode("a\nb\nc\nd\n")}) {
        const auto r = decode_signature(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update signature could not be decoded");
    }
}

TEST(Signature, DecodesThePublicKey) {
    // A public key line is a tag, an 8-byte id and a 32-byte key. key_id_text prints the id bytes
    // in reverse as hex, so bytes 01 to 08 read 0807060504030201.
    const auto key_text = [](const std::string& tag) {
        return util::base64_encode("untrusted comment: minisign public key 0807060504030201\n" +
                                   util::base64_encode(tag + "\x01\x02\x03\x04\x05\x06\x07\x08" + std::string(32, 'k')) +
                                   "\n");
    };
    for (const char* tag : {"Ed", "ED"}) {
        const auto key = decode_public_key(key_text(tag));
        ASSERT_TRUE(key) << tag;
        EXPECT_EQ(key_id_text(key->key_id), "0807060504030201");
        EXPECT_EQ(key->key[0], 'k');
    }
    for (const char* tag : {"ed", "Ex", "RW"}) EXPECT_FALSE(decode_public_key(key_text(tag))) << tag;
    // The build's own key decodes.
    EXPECT_TRUE(decode_public_key(std::string(velmorant::UPDATE_PUBKEY)));
}

TEST(Signature, TrustedCommentVersion) {
    // The value runs from "version:" to the next tab or the end. A key that merely ends in
    // "version", or a missing field, gives nullopt.
    EXPECT_EQ(trusted_comment_version("timestamp:1\tversion:0.1.5\tfile:a"), "0.1.5");
    EXPECT_EQ(trusted_comment_version("version:0.1.4"), "0.1.4");
    EXPECT_EQ(trusted_comment_version("timestamp:1\tfile:a\thashed"), std::nullopt);
    EXPECT_EQ(trusted_comment_version("myversion:1.0.0"), std::nullopt);
    EXPECT_EQ(trusted_comment_version(""), std::nullopt);
}

}  // namespace
}  // namespace velmorant::updater

namespace velmorant::updater {
namespace {

// The system's private folders, on whichever system the test runs.
TEST(PrivateFolder, IsNewEachTimeAndFilesAreNeverOverwritten) {
    // Declared first, the TempDir is destroyed last, after the System.
    const testing::TempDir base;
    System sys;
    sys.program_dir = base.path();
    auto a = sys.make_private_dir(), b = sys.make_private_dir();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // Two calls give two distinct folders, and each exists.
    EXPECT_NE(a->path, b->path);
    EXPECT_TRUE(fs::is_directory(a->path));
    const auto file = a->path / "velmorant-update.exe";
    ASSERT_TRUE(testing::put_file(sys, *a, "velmorant-update.exe", "MZ"));
    EXPECT_EQ(fs::file_size(file), 2u);
    // create_file refuses an existing name, and the first file keeps its two bytes.
    EXPECT_FALSE(sys.create_file(*a, "velmorant-update.exe"));
    EXPECT_EQ(fs::file_size(file), 2u);
    // Held while they are used; let go, they can be removed.
    a->lock.reset();
    b->lock.reset();
    fs::remove_all(a->path);
    fs::remove_all(b->path);
}

// A held installer is the one whose bytes were checked: one that differs is refused.
TEST(PrivateFolder, HoldChecksTheBytesWritten) {
    const testing::TempDir base;
    System sys;
    sys.program_dir = base.path();
    auto dir = sys.make_private_dir();
    ASSERT_TRUE(dir) << dir.error();
    const auto file = dir->path / "velmorant-update.exe";
    ASSERT_TRUE(testing::put_file(sys, *dir, "velmorant-update.exe", "MZ installer"));
    // hold_file succeeds only when the digest matches the file's bytes. A different digest fails
    // with the message below, naming the UTF-8 path, and a missing file fails too.
    EXPECT_TRUE(sys.hold_file(*dir, "velmorant-update.exe", blake2b_512("MZ installer")));
    const auto other = sys.hold_file(*dir, "velmorant-update.exe", blake2b_512("MZ another installer"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), utf8_path(file) + " changed after it was written");
    EXPECT_FALSE(sys.hold_file(*dir, "missing.exe", blake2b_512("")));
    dir->lock.reset();
    fs::remove_all(dir->path);
}

}  // namespace
}  // namespace velmorant::updater
