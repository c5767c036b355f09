// The user's Internet Settings as the registry holds them, read through the Windows API.
#include <gtest/gtest.h>

#include <windows.h>

#include "api/proxy.hpp"

namespace velmorant::api {
namespace {

const wchar_t* const KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Sets the three values for one test and puts the earlier ones back afterwards.
class InternetSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
        for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"}) save(name);
    }
    void TearDown() override {
        for (auto& [name, saved] : saved_) {
            if (saved.present)
                RegSetValueExW(key_, name.c_str(), 0, saved.type, saved.data.data(), static_cast<DWORD>(saved.data.size()));
            else
                RegDeleteValueW(key_, name.c_str());
        }
        RegCloseKey(key_);
    }
    void set_dword(const wchar_t* name, DWORD v) {
        RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    void set_text(const wchar_t* name, const std::wstring& v) {
        RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    }
    void remove(const wchar_t* name) { RegDeleteValueW(key_, name); }

private:
    struct Saved {
        bool present = false;
        DWORD type = 0;
        std::vector<BYTE> data;
    };
    void save(const wchar_t* name) {
        Saved s;
        DWORD size = 0;
        if (RegQueryValueExW(key_, name, nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
            s.present = true;
            s.data.resize(size);
            RegQueryValueExW(key_, name, nullptr, &s.type, s.data.data(), &size);
        }
        saved_.emplace_back(name, std::move(s));
    }
    HKEY key_ = nullptr;
    std::vector<std::pair<std::wstring, Saved>> saved_;
};

TEST_F(InternetSettingsTest, ReadsTheThreeValues) {
    set_dword(L"ProxyEnable", 1);
    set_text(L"ProxyServer", L"http=прокси:1;https=proxy.corp:8443");
    set_text(L"ProxyOverride", L"*.local;<local>");
    const auto s = read_internet_settings();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->enable);
    EXPECT_EQ(s->server, "http=прокси:1;https=proxy.corp:8443");
    EXPECT_EQ(s->bypass, "*.local;<local>");
    const auto proxy = ProxySettings::from([](const std::string&) { return std::optional<std::string>(); }, s);
    EXPECT_EQ(proxy.proxy_for(*parse_url("https://svc.example/")), "http://proxy.corp:8443");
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
    remove(L"ProxyEnable");
    remove(L"ProxyServer");
    EXPECT_FALSE(read_internet_settings()->enable);
    EXPECT_EQ(read_internet_settings()->server, "");
}

}  // namespace
}  // namespace velmorant::api
