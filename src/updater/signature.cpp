/*
 * Decodes minisign-format key and signature texts, each the Base64 of a whole file, and checks a
 * downloaded package against them. verify_package goes in a fixed order: library availability,
 * decoding, equal key ids, the signature over the package or its digest, the global signature over
 * the trusted comment, and last the signed version. It stops at the first failure with a text
 * saying which check failed.
 */
#include "updater/signature.hpp"

#include <algorithm>
#include <vector>

#include "updater/version.hpp"
#include "util/base64.hpp"

namespace velmorant::updater {
namespace {

// Lines ending in "\n" (a last line may lack it); a "\r" before the "\n" is dropped, so that
// files written with Windows line ends read the same.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // For "a\r\nb\n" this gives "a" and "b": a final line feed adds no empty line, and an
        // empty text gives no lines.
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
    // Copies exactly N bytes; every caller checks the decoded size first, so `from` holds enough.
    std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, out.begin());
}

constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

bool same_version(std::string_view a, std::string_view b) {
    const auto va = parse_semver(a), vb = parse_semver(b);
    // Versions that both parse are compared by value, so texts that parse_semver reads as the same
    // version match; otherwise only identical texts match.
    if (va && vb) return *va == *vb;
    return a == b;
}

}  // namespace

tl::expected<PublicKey, std::string> decode_public_key(std::string_view base64_text) {
    const auto fail = [] { return tl::unexpected(std::string("the update public key could not be decoded")); };
    const auto text = util::base64_decode(base64_text);
    if (!text) return fail();
    const auto lines = split_lines(*text);
    // The first line is a comment and is ignored; the second holds the key.
    if (lines.size() < 2) return fail();
    const auto raw = util::base64_decode(lines[1]);
    // 42 bytes are the 2-byte tag, the 8-byte key id and the 32-byte key; the tag must be "Ed" or
    // "ED".
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) return fail();
    PublicKey key;
    copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

tl::expected<PackageSignature, std::string> decode_signature(std::string_view base64_text) {
    const auto fail = [] { return tl::unexpected(std::string("the update signature could not be decoded")); };
    const auto text = util::base64_decode(base64_text);
    if (!text) return fail();
    const auto lines = split_lines(*text);
    // The first line, the untrusted comment, is ignored; then come the signature, the trusted
    // comment and the global signature.
    if (lines.size() < 4) return fail();
    const auto raw = util::base64_decode(lines[1]);
    // 74 bytes are the tag, the 8-byte key id and the 64-byte signature; the size is checked
    // before the tag, so a wrong size reports a decoding failure whatever its tag.
    if (!raw || raw->size() != 74) return fail();
    PackageSignature sig;
    const std::string_view tag = std::string_view(*raw).substr(0, 2);
    if (tag == "Ed") sig.prehashed = false;
    else if (tag == "ED") sig.prehashed = true;
    else return tl::unexpected(std::string("the update signature uses an unsupported algorithm"));
    copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
    if (lines[2].substr(0, TRUSTED_PREFIX.size()) != TRUSTED_PREFIX) return fail();
    sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    const auto global = util::base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail();
    copy_bytes(sig.global_signature, *global);
    return sig;
}

std::optional<std::string> trusted_comment_version(std::string_view trusted_comment) {
    constexpr std::string_view FIELD = "version:";
    for (;;) {
        const auto tab = trusted_comment.find('\t');
        const std::string_view field = trusted_comment.substr(0, tab);
        // Fields are scanned left to right, and the first that starts with "version:" gives the
        // rest of it: "timestamp:1\tversion:2.1.0" yields "2.1.0", and "version:" alone yields an
        // empty text.
        if (field.substr(0, FIELD.size()) == FIELD) return std::string(field.substr(FIELD.size()));
        if (tab == std::string_view::npos) return std::nullopt;
        trusted_comment.remove_prefix(tab + 1);
    }
}

std::string key_id_text(const KeyId& id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Bytes go from last to first, so the little-endian number reads most significant first: a
    // first byte 0xAB and the rest zero print "00000000000000AB".
    for (std::size_t i = id.size(); i-- > 0;) {
        out += HEX[id[i] >> 4];
        out += HEX[id[i] & 0xF];
    }
    return out;
}

tl::expected<void, std::string> verify_package(std::string_view package, std::string_view pubkey_text,
                                               std::string_view signature_text, std::string_view release_version) {
    if (!crypto_available()) return tl::unexpected(std::string("this build cannot check update signatures"));
    const auto key = decode_public_key(pubkey_text);
    if (!key) return tl::unexpected(key.error());
    const auto sig = decode_signature(signature_text);
    if (!sig) return tl::unexpected(sig.error());
    // Key ids are compared before any signature work, so a package signed with another key gets a
    // message naming both ids.
    if (sig->key_id != key->key_id)
        return tl::unexpected("the update was signed with another key (key id " + key_id_text(sig->key_id) +
                              ", expected " + key_id_text(key->key_id) + ")");

    bool package_ok;
    // A prehashed signature covers the 64-byte BLAKE2b-512 digest, not the package bytes.
    if (sig->prehashed) {
        const Blake2b512 digest = blake2b_512(package);
        package_ok = ed25519_verify(
            sig->signature, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), key->key);
    } else {
        package_ok = ed25519_verify(sig->signature, package, key->key);
    }
    if (!package_ok) return tl::unexpected(std::string("the update signature does not match the package"));

    // The message is the 64 signature bytes followed by the trusted comment, so an edited comment,
    // or one moved onto another signature, fails here.
    std::string global_message(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
    global_message += sig->trusted_comment;
    if (!ed25519_verify(sig->global_signature, global_message, key->key))
        return tl::unexpected(std::string("the update signature's trusted comment does not match its signature"));

    // A trusted comment without a version field passes; only a present and different version
    // fails.
    if (const auto signed_version = trusted_comment_version(sig->trusted_comment);
        signed_version && !same_version(*signed_version, release_version))
        return tl::unexpected("the update signature is for version " + *signed_version + ", the release is version " +
                              std::string(release_version));
    return {};
}

}  // namespace velmorant::updater
