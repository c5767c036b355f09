/*
 * Serves the page's embedded files. A request path becomes a list of candidate keys, each looked
 * up in the build-time hash table, and the first hit is decompressed. find probes the
 * open-addressed slots starting from the key's FNV-1a hash, and get decodes the matching entry's
 * Brotli stream. serve_asset tries the candidates in order and attaches a content type chosen from
 * the found key's extension.
 */
#include "shell/assets.hpp"

#include <algorithm>

namespace velmorant::shell {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" that is not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The check i + 2 < size needs both digits inside the string: "a%4" keeps "%4", while
        // "%41" becomes "A".
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Decoding happens before the path is split, so "%2F" acts as a real slash and
                // separates segments.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    // Masking stands in for a modulo only because the slot count is a power of two: 8 slots give
    // mask 7.
    const std::size_t mask = slots.size() - 1;
    // The packer leaves at least one empty slot, so the probe always ends.
    for (std::size_t i = asset_key_hash(key) & mask;; i = (i + 1) & mask) {
        const std::uint16_t s = slots[i];
        if (s == 0) return nullptr;
        // Slots store index plus one so that 0 can mean empty.
        const AssetEntry& e = entries[s - 1];
        if (e.key == key) return &e;
    }
}

std::optional<std::vector<unsigned char>> AssetTable::get(std::string_view key) const {
    const AssetEntry* e = find(key);
    if (!e) return std::nullopt;
    // A stream that fails to decode yields nullopt, which serve_asset treats like a missing key
    // and moves to the next candidate.
    return brotli_decompress({e->data, e->size});
}

std::string_view asset_content_type(std::string_view key) {
    if (ends_with(key, ".html")) return "text/html";
    if (ends_with(key, ".css")) return "text/css";
    if (ends_with(key, ".js")) return "text/javascript";
    if (ends_with(key, ".svg")) return "image/svg+xml";
    if (ends_with(key, ".png")) return "image/png";
    return "application/octet-stream";
}

std::vector<std::string> asset_candidates(std::string_view request_path) {
    // Only one trailing slash is dropped here; further empty segments vanish in the split below.
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.empty()) path = "index.html";
    std::string key;
    std::size_t start = 0;
    // Rejoins only the non-empty segments, each with a leading '/'. Tracing "a//b": "/a", then an
    // empty segment is skipped, then "/b", and start 5 passes the size 4 and stops.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) {
            key.push_back('/');
            key.append(path, start, end - start);
        }
        start = end + 1;
    }
    // A path made only of slashes, such as "//", leaves no segment.
    if (key.empty()) key = "/index.html";
    // For example, "/docs" gives "/docs", "/docs.html", "/docs/index.html", "/index.html".
    std::vector<std::string> out(3, key);
    out[1].append(".html");
    out[2].append("/index.html");
    out.emplace_back("/index.html");
    return out;
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path) {
    for (auto& key : asset_candidates(request_path)) {
        if (auto body = table.get(key)) {
            const auto type = asset_content_type(key);
            // The content type is read from key before key is moved into the response.
            return AssetResponse{std::move(key), std::move(*body), type};
        }
    }
    return std::nullopt;
}

}  // namespace velmorant::shell
