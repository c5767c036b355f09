// Build step: packs every file below a folder into the program's asset table.
//
//   pack_assets --out FILE.cpp --function NAME [--replace TEXT=VALUE]... FOLDER
//
// Each file is keyed "/" + its path below FOLDER and stored as one Brotli stream (quality 11,
// 22-bit window). In the page's text files (.html, .css, .js, .svg) every TEXT is replaced by its
// VALUE first, so the table holds what the page is served. The output defines
// `velmorant::shell::AssetTable NAME()`, the hash map over the keys, the "'sha256-...'" hashes of
// the two scripts (app.js and globe.js, those that exist) and the empty per-document map.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    std::string bytes;
    std::string packed;
};

[[noreturn]] void die(const std::string& msg) {
    std::cerr << "pack_assets: " << msg << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool is_text(const std::string& key) {
    for (const char* ext : {".html", ".css", ".js", ".svg"}) {
        const std::string e = ext;
        if (key.size() >= e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

std::string compress(const std::string& in) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const std::uint8_t*>(in.data()),
                               &size, out.data()))
        die("compression failed");
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string base64(const unsigned char* p, std::size_t n) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        const unsigned v = (p[i] << 16) | ((i + 1 < n ? p[i + 1] : 0) << 8) | (i + 2 < n ? p[i + 2] : 0);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < n ? abc[v & 63] : '=';
    }
    return out;
}

std::string sha256_source(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return "'sha256-" + base64(d, sizeof d) + "'";
}

// A C++ string literal holding exactly `s`.
std::string literal(const std::string& s) {
    std::string out = "\"";
    char buf[8];
    for (const unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::string out_path, function;
    std::vector<std::pair<std::string, std::string>> replacements;
    fs::path folder;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc) {
            out_path = argv[++i];
        } else if (a == "--function" && i + 1 < argc) {
            function = argv[++i];
        } else if (a == "--replace" && i + 1 < argc) {
            const std::string r = argv[++i];
            const auto eq = r.find('=');
            if (eq == std::string::npos || eq == 0) die("--replace takes TEXT=VALUE");
            replacements.emplace_back(r.substr(0, eq), r.substr(eq + 1));
        } else if (folder.empty() && !a.empty() && a[0] != '-') {
            folder = a;
        } else {
            die("unexpected argument " + a);
        }
    }
    if (out_path.empty() || function.empty() || folder.empty()) die("usage: --out FILE --function NAME FOLDER");
    if (sodium_init() < 0) die("libsodium failed to start");

    std::vector<File> files;
    if (fs::exists(folder)) {
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (!e.is_regular_file()) continue;
            File f;
            f.key = "/" + fs::relative(e.path(), folder).generic_string();
            f.bytes = read_file(e.path());
            if (is_text(f.key))
                for (const auto& [from, to] : replacements) replace_all(f.bytes, from, to);
            files.push_back(std::move(f));
        }
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    if (files.size() >= 0xffff) die("too many files");
    for (auto& f : files) f.packed = compress(f.bytes);

    // At least twice as many slots as keys, so probes stay short and an empty slot always exists.
    std::size_t nslots = 1;
    while (nslots < files.size() * 2 + 1) nslots *= 2;
    std::vector<std::uint16_t> slots(nslots, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::size_t s = velmorant::shell::asset_key_hash(files[i].key) & (nslots - 1);
        while (slots[s] != 0) s = (s + 1) & (nslots - 1);
        slots[s] = static_cast<std::uint16_t>(i + 1);
    }

    std::vector<std::string> hashes;
    for (const char* script : {"/app.js", "/globe.js"})
        for (const auto& f : files)
            if (f.key == script) hashes.push_back(sha256_source(f.bytes));

    std::ostringstream o;
    o << "// Written by pack_assets from " << folder.generic_string() << "; do not edit.\n"
      << "#include \"shell/assets.hpp\"\n\nnamespace {\n\nusing namespace velmorant::shell;\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        o << "// " << files[i].key << ": " << files[i].bytes.size() << " bytes\n";
        o << "const unsigned char d" << i << "[] = {";
        for (std::size_t j = 0; j < files[i].packed.size(); ++j) {
            if (j % 24 == 0) o << "\n";
            o << static_cast<unsigned>(static_cast<unsigned char>(files[i].packed[j])) << ",";
        }
        o << "};\n";
    }
    o << "\nconst AssetEntry entries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        o << "    {" << literal(files[i].key) << ", d" << i << ", sizeof d" << i << "},\n";
    if (files.empty()) o << "    {\"\", nullptr, 0},\n";
    o << "};\n\nconst std::uint16_t slots[] = {";
    for (std::size_t i = 0; i < slots.size(); ++i) o << (i % 16 == 0 ? "\n    " : "") << slots[i] << ",";
    o << "\n};\n\nconst CspHash script_hashes[] = {\n";
    for (const auto& h : hashes) o << "    {CspHash::Kind::Script, " << literal(h) << "},\n";
    if (hashes.empty()) o << "    {CspHash::Kind::Script, \"\"},\n";
    o << "};\n\n}  // namespace\n\nnamespace velmorant::shell {\n\n"
      << "AssetTable " << function << "() {\n"
      << "    return AssetTable{std::span<const AssetEntry>(entries, " << files.size() << "), slots,\n"
      << "                      std::span<const CspHash>(script_hashes, " << hashes.size() << "), {}};\n"
      << "}\n\n}  // namespace velmorant::shell\n";

    // Written through a temporary file so that a failed run leaves no half table behind.
    const std::string tmp = out_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << o.str();
        if (!out) die("cannot write " + tmp);
    }
    fs::rename(tmp, out_path);
    return 0;
}
