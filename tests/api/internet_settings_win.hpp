/*
 * Keeps the current user's three proxy values recoverable around a test. SetUp opens the Internet
 * Settings key, creating it if absent, and records each value's presence, type and raw bytes. The
 * test then changes values with set_dword, set_text and remove. TearDown writes every recorded
 * value back, or deletes it if it was absent, then closes the key. The helpers use the key handle
 * opened in SetUp, so they only work between SetUp and TearDown.
 */
#pragma once
// A test fixture that may change the current user's proxy values in the Internet Settings and
// puts the earlier ones back afterwards.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace velmorant::api {

class InternetSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // If the key cannot be opened, the test stops here, before any value is recorded, so
        // TearDown has nothing to restore.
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
        // The byte count includes the terminating null, which REG_SZ data carries: "ab" is stored
        // as (2 + 1) * 2 = 6 bytes.
        RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    }
    void remove(const wchar_t* name) { RegDeleteValueW(key_, name); }

private:
    static constexpr const wchar_t* KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    struct Saved {
        bool present = false;
        DWORD type = 0;
        std::vector<BYTE> data;
    };
    void save(const wchar_t* name) {
        Saved s;
        DWORD size = 0;
        // The first query passes no buffer and only learns the type and size. The second query
        // fills the bytes. A value that is absent stays not present, so TearDown deletes whatever
        // the test wrote under that name.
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

}  // namespace velmorant::api
