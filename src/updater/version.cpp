/*
 * Reads semantic-version text into SemVer and orders two SemVers by precedence. parse_semver first
 * cuts off the build part after "+", then the pre-release part after the first remaining "-", and
 * reads exactly three dot-separated numbers from what is left. read_identifiers and read_number do
 * the character and range checks, and compare_identifier serves operator<=> for pre-release
 * identifiers.
 */
#include "updater/version.hpp"

namespace velmorant::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

bool all_digits(std::string_view s) {
    for (const char c : s)
        if (!is_digit(c)) return false;
    return true;
}

std::optional<std::uint64_t> read_number(std::string_view s) {
    // Empty text and leading zeros such as "01" are refused; "0" alone passes.
    if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // This keeps v * 10 + d within UINT64_MAX: "18446744073709551615" is read, while
        // "18446744073709551616" gives nullopt instead of wrapping.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Splits at "." and checks each identifier's characters; numeric pre-release identifiers may
// not have leading zeros, build identifiers may.
std::optional<std::vector<std::string>> read_identifiers(std::string_view s, bool pre) {
    std::vector<std::string> out;
    for (;;) {
        const auto dot = s.find('.');
        const std::string_view id = s.substr(0, dot);
        // An empty identifier fails, as in "1.0.0-a..b", "1.0.0-a." or "1.0.0-".
        if (id.empty()) return std::nullopt;
        for (const char c : id)
            if (!is_ident_char(c)) return std::nullopt;
        // "1.0.0-01" is refused, but "1.0.0+01" passes because build identifiers come with pre
        // false.
        if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        // With no dot left, substr took the rest of the text, so this identifier was the last one.
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        // Without leading zeros a longer number is a greater one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    // Alphanumeric identifiers compare byte by byte in ASCII order.
    return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release outranks its own pre-releases: 1.0.0 > 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    // When all shared identifiers are equal, the shorter list ranks lower: 1.0.0-alpha <
    // 1.0.0-alpha.1. Build metadata is never compared.
    return a.pre.size() <=> b.pre.size();
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is split off first so that a "-" inside it, as in "1.0.0+x-y", is not taken
    // for a pre-release.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        const auto build = read_identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        // The build text is only validated here; it is kept whole rather than as identifiers.
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = read_identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const auto n = read_number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        if (i < 2) text.remove_prefix(dot + 1);
    }
    return v;
}

}  // namespace velmorant::updater
