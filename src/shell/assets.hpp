#pragma once
// The table of the page's files, packed into the program at build time: each file's bytes as
// one Brotli stream under the key "/" + its path below the page folder, a hash map over those
// keys fixed at build time, and the hashes a content security policy would list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorant::shell {

// The hash of a key in the table's map (64-bit FNV-1a). The packer and the lookup share it.
constexpr std::uint64_t asset_key_hash(std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

struct AssetEntry {
    std::string_view key;        // "/app.js", "/flags/RU.png"
    const unsigned char* data;   // one complete Brotli stream
    std::size_t size;
};

// One hash of a content security policy source list, such as "'sha256-...'".
struct CspHash {
    enum class Kind { Script, Style };
    Kind kind;
    std::string_view value;
};

struct DocumentHashes {
    std::string_view key;
    std::span<const CspHash> hashes;
};

// Refers to constant data of the program; copying it copies no file.
struct AssetTable {
    std::span<const AssetEntry> entries;
    // Open addressing over a power-of-two number of slots: entry index + 1, or 0 for an empty
    // slot; probing goes on to the next slot until an empty one.
    std::span<const std::uint16_t> slots;
    std::span<const CspHash> script_hashes;
    std::span<const DocumentHashes> document_hashes;

    // The entry stored under exactly `key` (bytes compared as they are), or null.
    const AssetEntry* find(std::string_view key) const;

    // The file under `key`, decompressed into a new buffer; nullopt when the key is not in the
    // table or its stream does not decode.
    std::optional<std::vector<unsigned char>> get(std::string_view key) const;
};

// Decodes one complete Brotli stream; nullopt when it is not one.
std::optional<std::vector<unsigned char>> brotli_decompress(std::span<const unsigned char> stream);

// The answer to one request for the application's own origin.
struct AssetResponse {
    std::string key;  // the key that was found
    std::vector<unsigned char> body;
    std::string_view content_type;
};

// The content type of a file by the extension of its key.
std::string_view asset_content_type(std::string_view key);

// The key candidates for a request path, in the order they are tried: the path without one
// trailing "/" and percent-decoded ("index.html" when nothing is left) as a key, then that key
// with ".html", with "/index.html", and "/index.html".
std::vector<std::string> asset_candidates(std::string_view request_path);

// Answers a request for the application's own origin from the table: the first candidate that
// is found and decodes. nullopt only when not even "/index.html" is in the table.
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace velmorant::shell

namespace velmorant::shell {

// The page's own files, packed from the folder ui by the build.
AssetTable embedded_assets();

}  // namespace velmorant::shell
