/*
 * Turns proxy environment variables, or failing those the Windows Internet Settings, into a
 * ProxySettings, and decides per URL whether to use a proxy. from() collects the http and https
 * proxy addresses and two exclusion lists. NO_PROXY entries are matched as domains, addresses or
 * IPv4 networks, and Internet Settings bypass patterns are matched as globs. proxy_for() picks the
 * proxy by scheme and then tries the exclusions, NO_PROXY first.
 */
#include "api/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace velmorant::api {
namespace {

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The condition uses <= so the text after the last separator is still visited; "a,,b," yields
    // "a" and "b" because empty items are dropped.
    while (start <= s.size()) {
        const auto end = std::min(s.size(), s.find(sep, start));
        if (std::string item = trim(s.substr(start, end - start)); !item.empty()) out.push_back(std::move(item));
        start = end + 1;
    }
    return out;
}

// "*" stands for any run of characters.
bool glob(std::string_view pattern, std::string_view text) {
    // star remembers the last "*" and mark the text position it was tried at; on a mismatch the
    // star takes one more character. Matching is case-sensitive. Example: "*.corp" against
    // "a.corp" fails at "a", retries from position 1, then matches ".corp".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<std::uint32_t> ipv4(std::string_view s) {
    std::uint32_t v = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t j = i;
        unsigned n = 0;
        while (j < s.size() && j - i < 4 && std::isdigit(static_cast<unsigned char>(s[j]))) n = n * 10 + (s[j++] - '0');
        if (j == i || n > 255) return std::nullopt;
        v = (v << 8) | n;
        ++parts;
        if (parts < 4) {
            if (j >= s.size() || s[j] != '.') return std::nullopt;
            ++j;
        } else if (j != s.size()) {
            return std::nullopt;
        }
        i = j;
    }
    return v;
}

// One NO_PROXY entry: a host or domain ("example.com" and ".example.com" both cover the domain
// and its sub-domains), an address, or an IPv4 network "a.b.c.d/n".
bool no_proxy_match(const std::string& entry, const std::string& host) {
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
        const auto net = ipv4(std::string_view(entry).substr(0, slash));
        const auto addr = ipv4(host);
        const int bits = std::atoi(entry.c_str() + slash + 1);
        if (!net || !addr || bits < 0 || bits > 32) return false;
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (*net & mask) == (*addr & mask);
    }
    std::string_view e = entry;
    // A leading "*." and then one leading "." are removed, so "*.example.com", ".example.com" and
    // "example.com" all become "example.com".
    if (e.rfind("*.", 0) == 0) e.remove_prefix(1);
    if (!e.empty() && e[0] == '.') e.remove_prefix(1);
    if (e.empty()) return false;
    if (host == e) return true;
    // The dot check makes "api.example.com" match while "badexample.com" does not.
    return host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
           host[host.size() - e.size() - 1] == '.';
}

std::string with_scheme(const std::string& proxy) {
    return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

}  // namespace

ProxySettings ProxySettings::from(const std::function<std::optional<std::string>(const std::string&)>& getenv,
                                  const std::optional<InternetSettings>& internet) {
    // Values are trimmed, and a variable set only to blanks counts as unset, so the other spelling
    // is then tried.
    const auto get = [&](const std::string& name) -> std::optional<std::string> {
        if (auto v = getenv(lower(name)); v && !trim(*v).empty()) return trim(*v);
        if (auto v = getenv(name); v && !trim(*v).empty()) return trim(*v);
        return std::nullopt;
    };
    ProxySettings s;
    const auto all = get("ALL_PROXY");
    s.http_ = get("HTTP_PROXY");
    s.https_ = get("HTTPS_PROXY");
    if (!s.http_) s.http_ = all;
    if (!s.https_) s.https_ = all;
    if (const auto no = get("NO_PROXY")) {
        for (auto& e : split(*no, ',')) {
            if (e == "*") s.no_proxy_all_ = true;
            else s.no_proxy_.push_back(lower(e));
        }
    }
    // Any proxy from the environment makes the Internet Settings ignored entirely, bypass list
    // included; NO_PROXY is kept in every case.
    if (s.http_ || s.https_ || !internet || !internet->enable || trim(internet->server).empty()) return s;

    // "host:port" serves every protocol; "http=host:port;https=host:port" one each.
    const std::string server = trim(internet->server);
    if (server.find('=') == std::string::npos) {
        s.http_ = s.https_ = with_scheme(server);
    } else {
        for (const auto& item : split(server, ';')) {
            const auto eq = item.find('=');
            if (eq == std::string::npos) continue;
            const std::string proto = lower(trim(item.substr(0, eq)));
            const std::string addr = trim(item.substr(eq + 1));
            if (addr.empty()) continue;
            if (proto == "http") s.http_ = with_scheme(addr);
            else if (proto == "https") s.https_ = with_scheme(addr);
        }
    }
    for (auto& e : split(internet->bypass, ';')) {
        if (lower(e) == "<local>") s.bypass_local_ = true;
        else s.bypass_.push_back(lower(e));
    }
    return s;
}

ProxySettings ProxySettings::system() {
    return from(
        [](const std::string& name) -> std::optional<std::string> {
            if (const char* v = std::getenv(name.c_str())) return std::string(v);
            return std::nullopt;
        },
        read_internet_settings());
}

std::optional<std::string> ProxySettings::proxy_for(const Url& url) const {
    // Any scheme other than "https" uses the http proxy. A NO_PROXY of "*" turns every proxy off.
    const auto& proxy = url.scheme == "https" ? https_ : http_;
    if (!proxy || no_proxy_all_) return std::nullopt;
    std::string host = url.host;
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    for (const auto& e : no_proxy_)
        if (no_proxy_match(e, host)) return std::nullopt;
    // With "<local>", a host with neither a dot nor a colon, such as a bare machine name, goes
    // direct.
    if (bypass_local_ && host.find('.') == std::string::npos && host.find(':') == std::string::npos)
        return std::nullopt;
    for (const auto& p : bypass_)
        if (glob(p, host)) return std::nullopt;
    return proxy;
}

}  // namespace velmorant::api
