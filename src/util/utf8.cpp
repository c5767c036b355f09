/*
 * Decodes UTF-8 one sequence at a time, following the Unicode table of well-formed byte sequences,
 * and builds validation, lossy decoding, first-character reading and white-space trimming on that
 * single step. `scan` reads the sequence starting at an index and reports how many bytes it took,
 * whether they were well-formed and the scalar value. The public functions walk the text by adding
 * each reported length to their position. An invalid sequence therefore always moves them forward
 * by at least one byte.
 */
#include "util/utf8.hpp"

#include <cstdint>

namespace velmorant::util {
namespace {

// Length of the longest prefix of `s` (at most 4 bytes) that starts a well-formed sequence,
// and whether it is complete. Follows the Unicode table of well-formed byte sequences.
struct Scan {
    size_t len;     // bytes consumed: the whole sequence, or the maximal invalid subpart
    bool valid;
    char32_t cp;
};

// Expects `i < s.size()`, since it reads `s[i]` before any bound check. For an invalid start it
// consumes the maximal invalid subpart. For "\xE2\x82" at the end of the text, `need` is 2, the
// first continuation byte is in range, and the second is past the end, so it returns {2, false}.
// That is one replacement, not two.
Scan scan(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    const size_t left = s.size() - i;
    const uint8_t c = b(0);
    if (c < 0x80) return {1, true, c};
    size_t need;
    // The narrowed bounds apply only to the first continuation byte. E0 and F0 raise the lower
    // bound to reject overlong forms, ED lowers the upper bound to reject surrogates, and F4
    // lowers it to stay at or below U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5 to FF and bare continuation bytes (80 to BF) each form a one-byte invalid
        // subpart.
        return {1, false, 0};
    }
    for (size_t k = 1; k <= need; ++k) {
        if (k >= left) return {k, false, 0};
        const uint8_t t = b(k);
        const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted in `k`, so the caller rescans it as the start of the
        // next sequence.
        if (t < l || t > h) return {k, false, 0};
        // Worked example: for E2 82 AC, `cp` starts at 2, becomes (2 << 6) | 2 = 0x82, then (0x82
        // << 6) | 0x2C = 0x20AC.
        cp = (cp << 6) | (t & 0x3F);
    }
    return {need + 1, true, cp};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        // This ASCII shortcut gives the same result as `scan`'s first branch without calling it.
        if (static_cast<uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Scan r = scan(bytes, i);
        if (!r.valid) return false;
        i += r.len;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    // This only sizes a first allocation: each invalid byte can grow into three output bytes.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const Scan r = scan(bytes, i);
        if (r.valid)
            out.append(bytes.substr(i, r.len));
        else
            out += "\xEF\xBF\xBD";
        i += r.len;
    }
    return out;
}

std::pair<char32_t, std::size_t> first_scalar(std::string_view text) {
    const Scan r = scan(text, 0);
    // `text` must not be empty, because `scan` reads its first byte unchecked.
    return {r.valid ? r.cp : U'\uFFFD', r.len};
}

std::string trim_white_space(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end) {
        const Scan r = scan(text, begin);
        // An invalid sequence counts as non-white space and ends trimming at that side.
        if (!r.valid || !is_white_space(r.cp)) break;
        begin += r.len;
    }
    while (end > begin) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const Scan r = scan(text, start);
        // The scan must end exactly at `end`. Stray continuation bytes, or a sequence cut short
        // before `end`, stop the trimming rather than dropping part of a character.
        if (!r.valid || start + r.len != end || !is_white_space(r.cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace velmorant::util
