#pragma once
// Absolute http(s) URLs, as far as the request rules need them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorant::api {

struct Url {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // lower case; an IPv6 address keeps its brackets
    std::optional<std::uint16_t> port;  // as written; nullopt when absent
    std::string path;    // starts with "/"
    std::optional<std::string> query;  // without "?"; nullopt when absent

    std::uint16_t effective_port() const;
    std::string str() const;  // without fragment
};

// Parses an absolute URL with scheme http or https, no user information, and only characters
// that may stand in a URL (printable ASCII without blanks, quotes, "<", ">", "\", "^", "`",
// "{", "|", "}"; "%" only before two hexadecimal digits). The fragment is dropped.
std::optional<Url> parse_url(std::string_view text);

// Resolves the reference `ref` (absolute, scheme-relative, absolute-path or relative) against
// `base` as RFC 3986 section 5.2 prescribes. nullopt when the result does not parse.
std::optional<Url> resolve_reference(const Url& base, std::string_view ref);

}  // namespace velmorant::api
