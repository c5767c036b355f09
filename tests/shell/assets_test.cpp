// The asset table: packing, lookup and the serving of requests for the application's origin.
#include <gtest/gtest.h>
#include <sodium.h>

#include "build_settings.hpp"
#include "shell/assets.hpp"
#include "support/support.hpp"

namespace velmorant::shell {
// The table packed from the fixture folder that FIXTURE names; most tests below use it because its
// files are known in advance.
AssetTable fixture_assets();
}

namespace {

using namespace velmorant;
using shell::AssetTable;
namespace fs = std::filesystem;

const fs::path FIXTURE = VELMORANT_FIXTURE_UI;

using velmorant::testing::read_file;

std::string as_text(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

std::string expected_content(const fs::path& file, const std::string& key) {
    std::string s = read_file(file);
    if (key.ends_with(".js") || key.ends_with(".html") || key.ends_with(".css") || key.ends_with(".svg")) {
        const std::string from = "@VELMORANT_CABINET@";
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at))
            s.replace(at, from.size(), std::string(CABINET));
    }
    return s;
}

// Builds a Content-Security-Policy source in the form 'sha256-<base64 of the digest>', so the
// table's script hashes can be checked against the text that is actually served.
std::string sha256_source(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // A 32-byte digest takes 44 base64 characters, so 64 bytes leaves room for them and the
    // terminator.
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

// A table and the folder it was packed from.
struct PackedFolder {
    const char* name;
    // Builds the table fresh on each call.
    AssetTable (*table)();
    const char* folder;
};
void PrintTo(const PackedFolder& p, std::ostream* os) { *os << p.name; }

class EveryFile : public ::testing::TestWithParam<PackedFolder> {};

// Every regular file under the folder must be served whole under its own key. The entry count must
// then equal the file count, so the table holds nothing that the folder lacks.
TEST_P(EveryFile, ComesBackWhole) {
    const AssetTable t = GetParam().table();
    const fs::path folder = GetParam().folder;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        ++files;
        // For example, FIXTURE/flags/RU.png gives "/flags/RU.png"; generic_string uses forward
        // slashes even on Windows.
        const std::string key = (fs::path("/") / fs::relative(e.path(), folder)).generic_string();
        // A request for the file's own path is answered with it.
        const auto served = shell::serve_asset(t, key);
        ASSERT_TRUE(served) << key;
        EXPECT_EQ(served->key, key);
        EXPECT_EQ(as_text(served->body), expected_content(e.path(), key)) << key;
    }
    EXPECT_EQ(t.entries.size(), files);
    EXPECT_FALSE(t.get("/missing.js"));
    EXPECT_FALSE(t.get("app.js"));  // keys begin with "/"
    // Neither table carries hashes of documents.
    EXPECT_TRUE(t.document_hashes.empty());
}

// Runs the whole-file check over both the fixture table and the page's embedded table; the
// suffixes "fixture" and "page" come from the name field.
INSTANTIATE_TEST_SUITE_P(Tables, EveryFile,
                         ::testing::Values(PackedFolder{"fixture", shell::fixture_assets, VELMORANT_FIXTURE_UI},
                                           PackedFolder{"page", shell::embedded_assets, VELMORANT_UI}),
                         [](const ::testing::TestParamInfo<PackedFolder>& info) { return info.param.name; });

TEST(AssetTable, CabinetPlaceholderIsReplacedInTheScript) {
    const auto js = as_text(*shell::fixture_assets().get("/app.js"));
    EXPECT_NE(js.find("const CABINET = '" + std::string(CABINET) + "';"), std::string::npos);
    EXPECT_EQ(js.find("@VELMORANT_CABINET@"), std::string::npos);
}

// sodium_init must succeed before hashing. The hashes are compared with digests of the served
// text, so they cover the scripts after the placeholder was replaced, in the order app.js, then
// globe.js.
TEST(AssetTable, ScriptHashesAreOfTheServedScripts) {
    ASSERT_EQ(sodium_init() >= 0, true);
    const AssetTable t = shell::fixture_assets();
    ASSERT_EQ(t.script_hashes.size(), 2u);
    const std::string app = as_text(*t.get("/app.js")), globe = as_text(*t.get("/globe.js"));
    EXPECT_EQ(t.script_hashes[0].value, sha256_source(app));
    EXPECT_EQ(t.script_hashes[1].value, sha256_source(globe));
    for (const auto& h : t.script_hashes) {
        EXPECT_EQ(h.kind, shell::CspHash::Kind::Script);
        // 53 is "'sha256-" (8 characters), plus 44 base64 characters for 32 bytes, plus the
        // closing quote.
        EXPECT_EQ(h.value.size(), 53u);
    }
}

// The table stores each file as a compressed stream. A PNG that will not shrink comes out exactly
// four bytes longer than the file itself.
TEST(AssetTable, IncompressibleFileIsStoredFourBytesLonger) {
    const AssetTable t = shell::fixture_assets();
    const auto* e = t.find("/flags/RU.png");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, read_file(FIXTURE / "flags/RU.png").size() + 4);
}

// Builds a one-entry table by hand: the key's hash masked with 1 picks one of two slots, and that
// slot is set to 1. find then reaches the entry, but get refuses bytes that do not decompress, and
// serving "/" finds nothing at all.
TEST(AssetTable, BrokenStreamCountsAsNotFound) {
    static const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00, 0x12};
    static const shell::AssetEntry entries[] = {{"/index.html", junk, sizeof junk}};
    std::uint16_t slots[2] = {0, 0};
    slots[shell::asset_key_hash("/index.html") & 1] = 1;
    const AssetTable t{entries, slots, {}, {}};
    EXPECT_NE(t.find("/index.html"), nullptr);
    EXPECT_FALSE(t.get("/index.html"));
    EXPECT_FALSE(shell::serve_asset(t, "/"));
    // A stream followed by stray bytes is not one complete stream either.
    const auto good = shell::fixture_assets().find("/page.html");
    // A good stream with one zero byte appended.
    std::vector<unsigned char> longer(good->data, good->data + good->size);
    longer.push_back(0);
    EXPECT_TRUE(shell::brotli_decompress({good->data, good->size}));
    EXPECT_FALSE(shell::brotli_decompress(longer));
}

struct ServeCase {
    const char* path;
    const char* key;
    const char* type;
};

class Serving : public ::testing::TestWithParam<ServeCase> {};

// Each requested path must be answered with the first key its candidates find, with that key's
// content type and its expected content.
TEST_P(Serving, AnswersTheFirstCandidateFound) {
    const auto& c = GetParam();
    const auto r = shell::serve_asset(shell::fixture_assets(), c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->content_type, c.type);
    EXPECT_EQ(as_text(r->body), expected_content(FIXTURE / std::string(c.key).substr(1), c.key));
}

// Percent escapes are decoded before lookup (%55 is "U", %2F is "/"). A trailing slash or a
// doubled leading slash is dropped. Lookup is case-sensitive, so "/flags/ru.png" and unknown files
// fall through to "/index.html". "/page" and "/sub" find "/page.html" and "/sub/index.html", and a
// bad escape such as "%zz" also falls back.
INSTANTIATE_TEST_SUITE_P(
    Paths, Serving,
    ::testing::Values(ServeCase{"", "/index.html", "text/html"}, ServeCase{"/", "/index.html", "text/html"},
                      ServeCase{"/index.html", "/index.html", "text/html"},
                      ServeCase{"/app.js", "/app.js", "text/javascript"},
                      ServeCase{"/app.js/", "/app.js", "text/javascript"},
                      ServeCase{"/app.css", "/app.css", "text/css"},
                      ServeCase{"/flags/RU.png", "/flags/RU.png", "image/png"},
                      ServeCase{"/flags/R%55.png", "/flags/RU.png", "image/png"},
                      ServeCase{"/flags%2FRU.png", "/flags/RU.png", "image/png"},
                      ServeCase{"/flags/ru.png", "/index.html", "text/html"},
                      ServeCase{"/flags/UK.png", "/index.html", "text/html"},
                      ServeCase{"/app", "/index.html", "text/html"},
                      ServeCase{"/page", "/page.html", "text/html"},
                      ServeCase{"/sub", "/sub/index.html", "text/html"},
                      ServeCase{"/sub/", "/sub/index.html", "text/html"},
                      ServeCase{"//app.js", "/app.js", "text/javascript"},
                      ServeCase{"/%zz", "/index.html", "text/html"}),
    [](const ::testing::TestParamInfo<ServeCase>& info) { return "case" + std::to_string(info.index); });

// The PNG is served exactly as stored: no placeholder replacement, no change after decompression.
TEST(Serving, PngIsAnsweredWithExactlyThePackedBytes) {
    const auto r = shell::serve_asset(shell::fixture_assets(), "/flags/RU.png");
    ASSERT_TRUE(r);
    EXPECT_EQ(as_text(r->body), read_file(FIXTURE / "flags/RU.png"));
}

TEST(Serving, ContentTypesByKind) {
    EXPECT_EQ(shell::asset_content_type("/a.html"), "text/html");
    EXPECT_EQ(shell::asset_content_type("/a.css"), "text/css");
    EXPECT_EQ(shell::asset_content_type("/a.js"), "text/javascript");
    EXPECT_EQ(shell::asset_content_type("/logo-mark.svg"), "image/svg+xml");
    EXPECT_EQ(shell::asset_content_type("/flags/RU.png"), "image/png");
}

// Order tried: the path itself, the path with ".html", its "/index.html", then the root
// "/index.html" as the last fallback.
TEST(Serving, CandidatesInOrder) {
    EXPECT_EQ(shell::asset_candidates("/a/b"),
              (std::vector<std::string>{"/a/b", "/a/b.html", "/a/b/index.html", "/index.html"}));
}

// Fixed strings from both logos in the page's table, so a change to either drawing fails here.
TEST(EmbeddedAssets, HoldTheLogosAsDrawn) {
    const AssetTable t = shell::embedded_assets();
    const auto mark = t.get("/logo-mark.svg");
    ASSERT_TRUE(mark);
    const std::string m = as_text(*mark);
    EXPECT_NE(m.find("viewBox=\"0 0 256 256\""), std::string::npos);
    EXPECT_NE(m.find("<title>Velmorant mark (transparent; bar follows currentColor, default black)</title>"), std::string::npos);
    EXPECT_NE(m.find("d=\"M72 112V136A56 56 0 0 0 184 136V112\""), std::string::npos);
    const auto horizontal = t.get("/logo-horizontal.svg");
    ASSERT_TRUE(horizontal);
    const std::string h = as_text(*horizontal);
    EXPECT_NE(h.find("<title>Velmorant horizontal logo (dark)</title>"), std::string::npos);
    EXPECT_NE(h.find(">velmorant</text>"), std::string::npos);
    EXPECT_NE(h.find("translate(24 24) scale(0.75)"), std::string::npos);
}

}  // namespace
