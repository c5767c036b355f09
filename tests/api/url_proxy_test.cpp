// URL parsing, redirect targets and the choice of proxy.
#include <gtest/gtest.h>

#include <map>

#include "api/proxy.hpp"
#include "api/url.hpp"

namespace velmorant::api {
namespace {

// Expects parse_url to lower-case the scheme and host, keep an explicit port, split off the query
// and drop the fragment; str() rebuilds the URL without the fragment. A bracketed IPv6 host keeps
// its brackets, a missing path becomes "/", and effective_port falls back to 443 for https and 80
// for http when no port is written.
TEST(UrlTest, Parses) {
    const auto u = parse_url("HTTPS://Svc.Example:8443/api/v1/x?mode=split#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->host, "svc.example");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/api/v1/x");
    EXPECT_EQ(u->query, "mode=split");
    EXPECT_EQ(u->str(), "https://svc.example:8443/api/v1/x?mode=split");
    EXPECT_EQ(parse_url("https://[::1]:9/")->host, "[::1]");
    EXPECT_EQ(parse_url("https://h")->path, "/");
    EXPECT_EQ(parse_url("https://h")->effective_port(), 443);
    EXPECT_EQ(parse_url("http://h")->effective_port(), 80);
    // Kept as written: no dot-segment removal on the URL the program builds itself.
    EXPECT_EQ(parse_url("https://h/a/%2E%2E/b")->path, "/a/%2E%2E/b");
}

// Each input must be refused: empty, no scheme, a scheme other than http or https, an empty host,
// a port out of range (99999 > 65535) or not numeric, user info, unescaped characters in the path,
// a malformed percent escape (%zz is not hex, %4 is cut short) or an unclosed IPv6 bracket.
TEST(UrlTest, Refuses) {
    for (const char* bad : {"", "svc.example/x", "ftp://h/", "https:///x", "https://h:99999/", "https://h:x/",
                            "https://u:p@h/", "https://h/a b", "https://h/\xD0\xBA", "https://h/%zz", "https://h/%4",
                            "https://h/a\nb", "https://h/{x}", "https://[::1/"})
        EXPECT_FALSE(parse_url(bad)) << bad;
}

// Relative references resolve against the base path /b/c/d;p. For example, "../g" drops the last
// segment and then c, giving /b/g. Surplus ".." stops at the root, so "../../../g" still gives /g.
// "//g" brings a new host with path "/". An empty or fragment-only reference keeps the base query.
// Dot segments are removed here even in an absolute reference, unlike in parse_url.
TEST(UrlTest, ResolvesReferencesAsRfc3986) {
    const Url base = *parse_url("http://a/b/c/d;p?q");
    const std::pair<const char*, const char*> cases[] = {
        {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},      {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},            {"//g", "http://g/"},           {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q"},   {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},          {"..", "http://a/b/"},          {"../g", "http://a/b/g"},
        {"../../g", "http://a/g"},       {"../../../g", "http://a/g"},   {"/./g", "http://a/g"},
        {"g;x=1/../y", "http://a/b/c/y"}, {"https://other:1/x/../y", "https://other:1/y"},
    };
    for (const auto& [ref, out] : cases) {
        const auto r = resolve_reference(base, ref);
        ASSERT_TRUE(r) << ref;
        EXPECT_EQ(r->str(), out) << ref;
    }
    // Refused: a scheme other than http(s), a space in the path, and an absolute reference with no
    // host.
    EXPECT_FALSE(resolve_reference(base, "mailto:x@y"));
    EXPECT_FALSE(resolve_reference(base, "/a b"));
    EXPECT_FALSE(resolve_reference(base, "https://"));
}

using Env = std::map<std::string, std::string>;

// The lookup lambda returns nullopt only for a name absent from the map, so an empty value stays
// distinct from an unset one. The EnvironmentInEitherCase test relies on this with an empty
// HTTPS_PROXY.
ProxySettings settings(const Env& env, std::optional<InternetSettings> internet = std::nullopt) {
    return ProxySettings::from(
        [&](const std::string& name) -> std::optional<std::string> {
            if (const auto it = env.find(name); it != env.end()) return it->second;
            return std::nullopt;
        },
        internet);
}

// The URL is dereferenced without a check, so every URL passed here must parse.
std::optional<std::string> proxy(const ProxySettings& s, const char* url) { return s.proxy_for(*parse_url(url)); }

TEST(ProxyTest, EnvironmentInEitherCase) {
    EXPECT_EQ(proxy(settings({}), "https://svc.example/"), std::nullopt);
    EXPECT_EQ(proxy(settings({{"HTTPS_PROXY", "http://p:1"}}), "https://svc.example/"), "http://p:1");
    EXPECT_EQ(proxy(settings({{"https_proxy", "http://p:1"}}), "https://svc.example/"), "http://p:1");
    // When both spellings are set, the lower-case one wins.
    EXPECT_EQ(proxy(settings({{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}), "https://s/"),
              "http://low:1");
    // HTTP_PROXY applies to http URLs only, never to https.
    EXPECT_EQ(proxy(settings({{"HTTP_PROXY", "http://p:1"}}), "https://svc.example/"), std::nullopt);
    EXPECT_EQ(proxy(settings({{"HTTP_PROXY", "http://p:1"}}), "http://svc.example/"), "http://p:1");
    EXPECT_EQ(proxy(settings({{"ALL_PROXY", "socks5://p:1"}}), "https://svc.example/"), "socks5://p:1");
    // ALL_PROXY serves any scheme, but a scheme-specific variable beats it in either case.
    EXPECT_EQ(proxy(settings({{"all_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://s:1"}}), "https://x/"),
              "http://s:1");
    // An empty HTTPS_PROXY counts as unset, so the lookup falls through to ALL_PROXY.
    EXPECT_EQ(proxy(settings({{"HTTPS_PROXY", ""}, {"ALL_PROXY", "http://a:1"}}), "https://x/"), "http://a:1");
}

// A NO_PROXY entry matches the host itself or a parent domain at a dot boundary. With or without a
// leading "." or "*.", example.com covers svc.example.com, while ample.com does not. Lists split
// on commas with spaces around them, "*" matches everything, matching ignores case, and an empty
// value sends nothing direct.
TEST(ProxyTest, NoProxy) {
    const Env base{{"HTTPS_PROXY", "http://p:1"}};
    const std::pair<std::string, bool> cases[] = {  // NO_PROXY value, whether svc.example.com goes direct
        {"svc.example.com", true},  {"example.com", true},     {".example.com", true},
        {"*.example.com", true},    {"ample.com", false},      {"other.com, example.com", true},
        {"*", true},                {"", false},               {"SVC.EXAMPLE.COM", true},
    };
    for (const auto& [value, direct] : cases) {
        for (const char* name : {"NO_PROXY", "no_proxy"}) {
            Env env = base;
            env[name] = value;
            EXPECT_EQ(!proxy(settings(env), "https://svc.example.com/").has_value(), direct) << value;
        }
    }
    Env env = base;
    env["NO_PROXY"] = "10.0.0.0/8,::1";
    EXPECT_FALSE(proxy(settings(env), "https://10.1.2.3/"));
    EXPECT_TRUE(proxy(settings(env), "https://11.1.2.3/"));
    EXPECT_FALSE(proxy(settings(env), "https://[::1]/"));
}

TEST(ProxyTest, InternetSettings) {
    InternetSettings all{true, "proxy.corp:8080", "*.local;<local>;10.*"};
    EXPECT_EQ(proxy(settings({}, all), "https://svc.example/"), "http://proxy.corp:8080");
    EXPECT_EQ(proxy(settings({}, all), "https://intranet/"), std::nullopt);
    EXPECT_EQ(proxy(settings({}, all), "https://box.local/"), std::nullopt);
    EXPECT_EQ(proxy(settings({}, all), "https://10.0.0.1/"), std::nullopt);
    InternetSettings split{true, "http=h:1;https=s:2;ftp=f:3", ""};
    EXPECT_EQ(proxy(settings({}, split), "https://svc.example/"), "http://s:2");
    EXPECT_EQ(proxy(settings({}, split), "http://svc.example/"), "http://h:1");
    // With the leading flag false, the server is ignored and every URL goes direct.
    InternetSettings off{false, "proxy.corp:8080", ""};
    EXPECT_EQ(proxy(settings({}, off), "https://svc.example/"), std::nullopt);
    // A proxy named by the environment comes first.
    EXPECT_EQ(proxy(settings({{"HTTPS_PROXY", "http://env:1"}}, all), "https://svc.example/"), "http://env:1");
}

}  // namespace
}  // namespace velmorant::api
