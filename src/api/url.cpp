/*
 * Parses and resolves the absolute http and https URLs that the client requests and follows.
 * parse_url splits a URL into a lower-cased scheme and host, an optional port, a path that is
 * never empty and an optional query, and drops any fragment; str() joins the parts back.
 * resolve_reference applies a redirect's Location against the current Url and normalises dot
 * segments in the path.
 */
#include "api/url.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace velmorant::api {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Printable ASCII that may stand in a URL; "%" only as the start of an escape.
bool clean(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c >= 0x7F) return false;
        switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
            return false;
        case '%':
            // An escape needs two hex digits after "%"; a "%" too near the end fails.
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
            break;
        default: break;
        }
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// RFC 3986 section 5.2.4, for a path that begins with "/" (every path here does once merged):
// "." segments vanish and ".." removes the segment before it.
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> kept;
    bool trailing = false;
    // The leading "/" is skipped so that the first segment is not an empty one. Example:
    // "/a/b/../c/." keeps a and b, drops b at "..", keeps c, and the final "." leaves a trailing
    // slash, giving "/a/c/".
    std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    while (start <= path.size()) {
        const auto end = std::min(path.size(), path.find('/', start));
        const std::string_view seg = path.substr(start, end - start);
        const bool last = end == path.size();
        if (seg == ".." ) {
            // A ".." at the root is dropped, so a path cannot climb above "/".
            if (!kept.empty()) kept.pop_back();
            trailing = last;
        } else if (seg == ".") {
            trailing = last;
        } else {
            kept.push_back(seg);
            trailing = false;
        }
        start = end + 1;
    }
    std::string out;
    for (const auto seg : kept) {
        out += '/';
        out.append(seg.data(), seg.size());
    }
    if (trailing || out.empty()) out += '/';
    return out;
}

bool has_scheme(std::string_view ref) {
    if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
    for (const char c : ref) {
        if (c == ':') return true;
        // A "/" or other character before the first ":" marks a relative path such as "a/b:c", not
        // a scheme.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

struct Parts {
    std::string_view path;
    std::optional<std::string_view> query;
};

Parts split_path(std::string_view rest) {
    rest = rest.substr(0, rest.find('#'));
    Parts p;
    const auto q = rest.find('?');
    p.path = rest.substr(0, q);
    if (q != std::string_view::npos) p.query = rest.substr(q + 1);
    return p;
}

}  // namespace

// Without an explicit port, this is 443 for https and 80 otherwise; redirects compare it to decide
// whether the host changed.
std::uint16_t Url::effective_port() const { return port ? *port : scheme == "https" ? 443 : 80; }

std::string Url::str() const {
    std::string s;
    s.append(scheme).append("://").append(host);
    if (port) s.append(":").append(std::to_string(*port));
    s.append(path);
    if (query) s.append("?").append(*query);
    return s;
}

std::optional<Url> parse_url(std::string_view text) {
    if (!clean(text)) return std::nullopt;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Url u;
    u.scheme = lower(text.substr(0, sep));
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    const auto auth_end = std::min(rest.size(), rest.find_first_of("/?#"));
    const std::string_view authority = rest.substr(0, auth_end);
    // Userinfo and percent-escapes are refused in the authority.
    if (authority.find('@') != std::string_view::npos || authority.find('%') != std::string_view::npos)
        return std::nullopt;
    std::string_view host = authority, port;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For bracketed IPv6 literals, the brackets stay part of the host.
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // An unbracketed host may not contain ":" or brackets, so "a:b:c" (host "a:b") is refused.
    if (host.empty() || (host[0] != '[' && host.find_first_of("[]:") != std::string_view::npos)) return std::nullopt;
    u.host = lower(host);
    if (!port.empty()) {
        // Up to five digits keep stoul in range, so it cannot throw; "host:" leaves the port
        // unset.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const unsigned long p = std::stoul(std::string(port));
        if (p > 65535) return std::nullopt;
        u.port = static_cast<std::uint16_t>(p);
    }
    const Parts parts = split_path(rest.substr(auth_end));
    u.path = parts.path.empty() ? "/" : std::string(parts.path);
    if (parts.query) u.query = std::string(*parts.query);
    return u;
}

std::optional<Url> resolve_reference(const Url& base, std::string_view ref) {
    if (!clean(ref)) return std::nullopt;
    // A reference with a scheme, or one starting with "//", is parsed on its own; the "//" form
    // takes the base's scheme.
    if (const bool scheme = has_scheme(ref); scheme || ref.rfind("//", 0) == 0) {
        auto u = parse_url(scheme ? std::string(ref) : base.scheme + ":" + std::string(ref));
        if (u) u->path = remove_dot_segments(u->path);
        return u;
    }
    const Parts r = split_path(ref);
    Url t = base;
    // An empty path keeps the base path, and the query changes only if the reference has one, so
    // "#x" returns the base unchanged.
    if (r.path.empty()) {
        if (r.query) t.query = std::string(*r.query);
        return t;
    }
    if (r.path[0] == '/') {
        t.path = remove_dot_segments(r.path);
    } else {
        // Example: base "/api/v1/me" merged with "x" gives "/api/v1/x". Paths here always begin
        // with "/", so slash is always found.
        const auto slash = base.path.rfind('/');
        std::string merged = base.path.substr(0, slash + 1);
        merged.append(r.path);
        t.path = remove_dot_segments(merged);
    }
    // A new path always replaces the query, and clears it when the reference has none.
    t.query = r.query ? std::optional<std::string>(*r.query) : std::nullopt;
    return t;
}

}  // namespace velmorant::api
