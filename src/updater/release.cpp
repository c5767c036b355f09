/*
 * Reads and checks the JSON release description, and picks the package address and signature for
 * the running copy's installer kind. read_release checks every member's type, and the pub_date
 * form with is_rfc3339, before it compares versions. It then takes either the top-level url and
 * signature, or those of the first key from platform_keys found under "platforms". Helpers quote
 * names for error texts and read fixed-width digit runs for the date check.
 */
#include "updater/release.hpp"

#include "util/json_read.hpp"

namespace velmorant::updater {
namespace {

using Fail = tl::unexpected<std::string>;

std::string in_quotes(std::string_view s) {
    // Appended one at a time: g++ 12 warns falsely (-Wrestrict) about `"\"" + text` at -O3.
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
}

// An optional text member: absent and null are both "none".
tl::expected<std::optional<std::string>, std::string> optional_text(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Fail(in_quotes(key) + " of the release description is not a text");
    return std::optional<std::string>(it->get<std::string>());
}

bool digits(std::string_view s, std::size_t at, std::size_t n) {
    // The bounds are checked first, so a short text answers false instead of being read past its
    // end; number relies on an earlier digits check of the same range.
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int number(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

}  // namespace

InstallerKind installer_kind_from_marker(std::string_view marker) {
    if (marker == "nsis") return InstallerKind::Nsis;
    if (marker == "msi") return InstallerKind::Msi;
    return InstallerKind::Unknown;
}

std::vector<std::string> platform_keys(InstallerKind kind) {
    switch (kind) {
        // The key for this installer kind is tried before the generic one; Unknown tries only the
        // generic key.
        case InstallerKind::Nsis: return {"windows-x86_64-nsis", "windows-x86_64"};
        case InstallerKind::Msi: return {"windows-x86_64-msi", "windows-x86_64"};
        case InstallerKind::Unknown: break;
    }
    return {"windows-x86_64"};
}

bool is_rfc3339(std::string_view s) {
    // full-date "T" partial-time time-offset; "t", "z" and a blank for "T" are allowed too.
    if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
        return false;
    // The length check above makes positions up to 19 readable: 20 is the length of
    // "YYYY-MM-DDTHH:MM:SSZ", the shortest valid form.
    const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
    static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February allows 29 here, and the leap rule below refuses it in other years: 2024 and 2000
    // are leap years, 1900 is not.
    if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
    if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
    // Second 60 is accepted for a leap second, so "2016-12-31T23:59:60Z" passes.
    if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) return false;
    std::size_t i = 19;
    // A fraction needs at least one digit after the dot: ".5" passes, a bare "." fails.
    if (i < s.size() && s[i] == '.') {
        const std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    // The offset must be exactly sign, hh, ':', mm, and must end the text: in
    // "2026-12-15T10:00:00.5+03:00" the '+' is at 21 and the size is 27.
    return i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2) &&
           number(s, i + 1, 2) <= 23 && number(s, i + 4, 2) <= 59;
}

tl::expected<std::optional<Release>, std::string> read_release(std::string_view body, const SemVer& current_version,
                                                               InstallerKind kind) {
    const auto doc = util::read_json(body);
    if (!doc || !doc->is_object()) return Fail("the release description could not be read");

    Release r;
    const auto v = doc->find("version");
    if (v == doc->end()) return Fail("the release description has no \"version\"");
    if (!v->is_string()) return Fail("\"version\" of the release description is not a text");
    r.version = v->get<std::string>();
    const auto version = parse_semver(r.version);
    if (!version) return Fail("the release version " + in_quotes(r.version) + " is not a semantic version");

    // Optional members are type-checked even when the version turns out not to be newer, so a
    // malformed description always fails.
    auto notes = optional_text(*doc, "notes");
    if (!notes) return Fail(notes.error());
    r.notes = std::move(*notes);
    auto date = optional_text(*doc, "pub_date");
    if (!date) return Fail(date.error());
    if (*date && !is_rfc3339(**date))
        return Fail("\"pub_date\" of the release description is not an RFC 3339 date and time");
    r.pub_date = std::move(*date);
    auto url = optional_text(*doc, "url");
    if (!url) return Fail(url.error());
    auto signature = optional_text(*doc, "signature");
    if (!signature) return Fail(signature.error());
    const auto platforms = doc->find("platforms");
    const bool has_platforms = platforms != doc->end() && !platforms->is_null();
    if (has_platforms && !platforms->is_object())
        return Fail("\"platforms\" of the release description is not an object");

    // An equal version is not newer, so the running version and any downgrade give nullopt rather
    // than an error.
    if (!(*version > current_version)) return std::optional<Release>();

    // A top-level url wins, and "platforms" is then never consulted. That url needs its own
    // signature; a top-level signature without a url is ignored.
    if (*url) {
        if (!*signature) return Fail("the release has a \"url\" but no \"signature\"");
        r.url = std::move(**url);
        r.signature = std::move(**signature);
    } else {
        const auto keys = platform_keys(kind);
        const json* entry = nullptr;
        std::string found;
        // The first key present wins, even when its entry later lacks a url or signature; the next
        // key is not tried.
        for (const auto& k : keys) {
            if (!has_platforms) break;
            const auto it = platforms->find(k);
            if (it != platforms->end()) {
                entry = &*it;
                found = k;
                break;
            }
        }
        if (!entry) {
            std::string names;
            // For an Nsis copy this lists "windows-x86_64-nsis", "windows-x86_64".
            for (const auto& k : keys) names += (names.empty() ? "" : ", ") + in_quotes(k);
            return Fail("none of the platform keys " + names + " is listed under \"platforms\" of the release");
        }
        const auto field = [&](const char* key) -> tl::expected<std::string, std::string> {
            // An entry that is not an object is reported as lacking the key, like a missing or
            // null member.
            const auto it = entry->is_object() ? entry->find(key) : entry->end();
            if (!entry->is_object() || it == entry->end() || it->is_null())
                return Fail("the release's platform " + in_quotes(found) + " has no " + in_quotes(key));
            if (!it->is_string()) return Fail(in_quotes(key) + " of the release's platform " + in_quotes(found) + " is not a text");
            return it->get<std::string>();
        };
        auto u = field("url");
        if (!u) return Fail(u.error());
        auto s = field("signature");
        if (!s) return Fail(s.error());
        r.url = std::move(*u);
        r.signature = std::move(*s);
    }
    r.raw = std::move(*doc);
    return std::optional<Release>(std::move(r));
}

}  // namespace velmorant::updater
