// The user's Internet Settings as the registry holds them, read through the Windows API.
#include <gtest/gtest.h>

#include "api/proxy.hpp"
#include "internet_settings_win.hpp"

namespace velmorant::api {
namespace {

TEST_F(InternetSettingsTest, ReadsTheThreeValues) {
    set_dword(L"ProxyEnable", 1);
    // The per-scheme form: a https URL takes the https entry. The Cyrillic host in the http entry
    // checks that the text comes back unchanged as a narrow string.
    set_text(L"ProxyServer", L"http=прокси:1;https=proxy.corp:8443");
    set_text(L"ProxyOverride", L"*.local;<local>");
    const auto s = read_internet_settings();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->enable);
    EXPECT_EQ(s->server, "http=прокси:1;https=proxy.corp:8443");
    EXPECT_EQ(s->bypass, "*.local;<local>");
    // The environment lookup answers nothing for every name, so only the registry values decide
    // the proxy.
    const auto proxy = ProxySettings::from([](const std::string&) { return std::optional<std::string>(); }, s);
    EXPECT_EQ(proxy.proxy_for(*parse_url("https://svc.example/")), "http://proxy.corp:8443");
    // Bypassed: "intranet" does not match "*.local", so the dotless host is caught by "<local>".
    EXPECT_EQ(proxy.proxy_for(*parse_url("https://intranet/")), std::nullopt);
}

TEST_F(InternetSettingsTest, DisabledOrMissing) {
    set_dword(L"ProxyEnable", 0);
    set_text(L"ProxyServer", L"proxy.corp:8080");
    remove(L"ProxyOverride");
    const auto s = read_internet_settings();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->enable);
    EXPECT_EQ(s->bypass, "");
    // With the values gone, reading still succeeds, with enable false and server empty.
    remove(L"ProxyEnable");
    remove(L"ProxyServer");
    EXPECT_FALSE(read_internet_settings()->enable);
    EXPECT_EQ(read_internet_settings()->server, "");
}

}  // namespace
}  // namespace velmorant::api
