#pragma once
// Reading back who may do what with a file or folder, for the Windows build's tests.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmorant::testing {

using Entries = std::vector<std::pair<std::string, ACCESS_MASK>>;

inline const std::string LOCAL_SYSTEM = "S-1-5-18";
inline const std::string ADMINISTRATORS = "S-1-5-32-544";
inline const std::string OWNER_RIGHTS = "S-1-3-4";

// The allow entries of the access list of the descriptor `sd`, each as the SID's text and the
// access mask.
inline Entries allowed_by(PSECURITY_DESCRIPTOR sd) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    Entries out;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return out;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        char* text = nullptr;
        if (!ConvertSidToStringSidA(&allow->SidStart, &text)) continue;
        out.emplace_back(text, allow->Mask);
        LocalFree(text);
    }
    return out;
}

// The allow entries of the access list of the file or folder `p`; nullopt when it cannot be read.
inline std::optional<Entries> allowed(const std::filesystem::path& p) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &sd) != ERROR_SUCCESS)
        return std::nullopt;
    Entries out = allowed_by(sd);
    LocalFree(sd);
    return out;
}

// The owner's SID text of the file or folder `p`; empty when it cannot be read.
inline std::string owner_of(const std::filesystem::path& p) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return "";
    char* text = nullptr;
    std::string out;
    if (ConvertSidToStringSidA(owner, &text)) {
        out = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

// Whether this system keeps the access list that a file is created with (wine makes one up
// from the file's Unix mode instead), tried in the folder `dir`.
inline bool keeps_access_lists(const std::filesystem::path& dir) {
    const std::filesystem::path probe = dir / "access-list-probe";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)", SDDL_REVISION_1, &sd, nullptr))
        return false;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    const bool kept = allowed(probe) == Entries{{ADMINISTRATORS, FILE_ALL_ACCESS}};
    DeleteFileW(probe.c_str());
    return kept;
}

// The SID's text of the user this process runs as; empty when it cannot be read.
inline std::string current_user_sid() {
    HANDLE token = nullptr;
    std::string out;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::vector<unsigned char> buf(len);
    char* text = nullptr;
    if (len > 0 && GetTokenInformation(token, TokenUser, buf.data(), len, &len) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        out = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

// Every right that changes, replaces or removes a file, adds to or removes from a folder, or
// changes who may do so.
constexpr ACCESS_MASK CHANGE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The entries that the elevated program gives what it makes in the user's folders: full control
// for the system and the Administrators, reading and listing for the user and for the owner.
inline Entries elevated_only_entries() {
    constexpr ACCESS_MASK READ = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
    return {{LOCAL_SYSTEM, FILE_ALL_ACCESS}, {ADMINISTRATORS, FILE_ALL_ACCESS}, {current_user_sid(), READ},
            {OWNER_RIGHTS, READ}};
}

}  // namespace velmorant::testing
