// Checking the signature of a 20 MB update package, signed over the bytes ("Ed") and over
// their BLAKE2b-512 digest ("ED"). Target: well under 200 ms a check.
#include <sodium.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "updater/signature.hpp"
#include "util/base64.hpp"

namespace {

using namespace velmorant;

// The 20 MiB package, plus the public key and two signature texts, each base64 of a
// minisign-format text.
struct Signed {
    std::string package;
    std::string pubkey;
    std::string plain;
    std::string prehashed;
};

// A key pair and both signatures in minisign's format, made with libsodium directly.
const Signed& fixture() {
    // Built once on first use and shared by both benchmarks; 20u << 20 is 20,971,520 random bytes.
    static const Signed s = [] {
        if (sodium_init() < 0) std::abort();
        Signed out;
        out.package.resize(20u << 20);
        randombytes_buf(out.package.data(), out.package.size());
        unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], id[8];
        crypto_sign_keypair(pk, sk);
        randombytes_buf(id, sizeof id);
        const std::string key_id(reinterpret_cast<char*>(id), sizeof id);
        // The key line is "Ed", the 8-byte key id and the public key, encoded as base64 inside the
        // comment text, and then the whole text is base64-encoded again.
        out.pubkey = util::base64_encode("untrusted comment: minisign public key\n" +
                                         util::base64_encode("Ed" + key_id + std::string(reinterpret_cast<char*>(pk), sizeof pk)) +
                                         "\n");
        const auto sign = [&](std::string_view message) {
            unsigned char sig[crypto_sign_BYTES];
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
            return std::string(reinterpret_cast<char*>(sig), sizeof sig);
        };
        // The first line carries the tag, the key id and the signature of the message. The global
        // signature covers that signature followed by the trusted comment.
        const auto signature_text = [&](const std::string& tag, std::string_view message) {
            const std::string sig = sign(message);
            // Carries version 0.1.4, the same string that verify passes to verify_package.
            const std::string comment = "timestamp:1\tversion:0.1.4";
            return util::base64_encode("untrusted comment: bench\n" + util::base64_encode(tag + key_id + sig) +
                                       "\ntrusted comment: " + comment + "\n" + util::base64_encode(sign(sig + comment)) +
                                       "\n");
        };
        out.plain = signature_text("Ed", out.package);
        unsigned char digest[64];
        // An unkeyed BLAKE2b with a 64-byte output; the "ED" signature signs this digest instead
        // of the package.
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(out.package.data()),
                           out.package.size(), nullptr, 0);
        out.prehashed = signature_text("ED", std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
        return out;
    }();
    return s;
}

void verify(benchmark::State& state, bool prehashed) {
    const Signed& s = fixture();
    const std::string& sig = prehashed ? s.prehashed : s.plain;
    for (auto _ : state) {
        const auto r = updater::verify_package(s.package, s.pubkey, sig, "0.1.4");
        // The first failure reports its message and stops the loop, so the counts that follow
        // reflect only the completed iterations.
        if (!r) {
            state.SkipWithError(r.error().c_str());
            break;
        }
    }
    // For example, 50 iterations report 50 × 20,971,520 bytes, from which the throughput is shown.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.package.size()));
}

void BM_Verify20MB_Plain(benchmark::State& state) { verify(state, false); }
void BM_Verify20MB_Prehashed(benchmark::State& state) { verify(state, true); }

// Nine repetitions reported only as aggregates, for a steadier figure against the 200 ms target.
BENCHMARK(BM_Verify20MB_Plain)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Verify20MB_Prehashed)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
