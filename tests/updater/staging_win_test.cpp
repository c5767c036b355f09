// Where the Windows updater stages an update: under `Velmorant\updates` in the machine's program
// data, levels that only the system and the Administrators may change, and that are refused
// when they are there already and are not the program's own.
#include <windows.h>

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/security_win.hpp"
#include "support/access_win.hpp"
#include "support/support.hpp"
#include "updater/system.hpp"
#include "updater/system_win.hpp"

namespace velmorant::updater {
namespace {

namespace fs = std::filesystem;
using testing::allowed;
using testing::elevated_only_entries;

struct FreeLocal {
    void operator()(void* p) const { LocalFree(p); }
};
using Descriptor = std::unique_ptr<void, FreeLocal>;

Descriptor descriptor(const std::string& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        << sddl;
    return Descriptor(sd);
}

// The owner's SID text of the file or folder `p`; empty when it cannot be read.
std::string owner_of(const fs::path& p) {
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

// The verdict on a descriptor as the check reads one from a folder.
std::optional<std::string> fault_of(const std::string& sddl) {
    const Descriptor sd = descriptor(sddl);
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    EXPECT_TRUE(GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted));
    EXPECT_TRUE(GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted));
    EXPECT_TRUE(GetSecurityDescriptorControl(sd.get(), &control, &revision));
    return staging_level_fault(owner, control, present ? dacl : nullptr);
}

// The access list of the descriptor that the program makes the levels with, as SDDL.
std::string program_dacl() {
    auto security = platform::win::AdminWriteSecurity::make();
    EXPECT_TRUE(security);
    char* text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(security->attributes()->lpSecurityDescriptor,
                                                                      SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                      &text, nullptr));
    std::string out = text != nullptr ? text : "";
    LocalFree(text);
    return out;
}

// The descriptor the program gives the levels, and the same one made by another administrator,
// pass; one that another owner holds, or that anyone else may change, is refused. Read from
// memory: wine keeps no owner or access list on its disk.
TEST(StagingLevel, OnlyTheProgramsOwnIsAccepted) {
    const std::string user = testing::current_user_sid();
    const std::string ours = program_dacl();
    ASSERT_EQ(ours.substr(0, 3), "D:P");
    const std::string others_change = "can be changed by others than the system and the Administrators";
    const std::string elevated = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    const struct {
        const char* name;
        std::string sddl;
        std::optional<std::string> fault;
    } cases[] = {
        {"made by the program", "O:BA" + ours, std::nullopt},
        {"owned by the system", "O:SY" + ours, std::nullopt},
        {"made by another administrator", "O:BA" + elevated + "(A;OICI;FRFX;;;S-1-5-21-1-2-3-1001)(A;OICI;FRFX;;;OW)",
         std::nullopt},
        {"a denial for everyone else", "O:BA" + elevated + "(D;OICI;FA;;;WD)", std::nullopt},
        {"owned by the user", "O:" + user + ours, "belongs to another owner"},
        {"owned by everyone", "O:WD" + ours, "belongs to another owner"},
        {"rules from the folder around", "O:BAD:" + ours.substr(3), others_change},
        {"no access list", "O:BAD:NO_ACCESS_CONTROL", others_change},
        {"the user may add files", "O:BA" + elevated + "(A;OICI;0x1200ab;;;" + user + ")", others_change},
        {"the users may add folders", "O:BA" + elevated + "(A;;0x1200ad;;;BU)", others_change},
        {"the user may remove it", "O:BA" + elevated + "(A;;0x1300a9;;;" + user + ")", others_change},
        {"the owner may rewrite the rules", "O:BA" + elevated + "(A;;WD;;;OW)", others_change},
        {"full control for whoever makes something inside", "O:BA" + elevated + "(A;OICIIO;GA;;;CO)", others_change},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_of(c.sddl), c.fault) << c.name << ": " << c.sddl;
}

// The machine's program data folder.
fs::path program_data() {
    PWSTR raw = nullptr;
    EXPECT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &raw)));
    fs::path out = raw != nullptr ? fs::path(raw) : fs::path();
    CoTaskMemFree(raw);
    return out;
}

TEST(StagingFolder, LiesUnderTheMachinesProgramData) {
    const fs::path levels = program_data() / "Velmorant" / "updates";
    const bool were_there = fs::exists(levels);
    {
        System sys;
        auto dir = sys.make_private_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(dir->path.parent_path(), levels);
        EXPECT_TRUE(fs::is_directory(dir->path));
        dir->lock.reset();
        std::error_code ec;
        fs::remove_all(dir->path, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    // Levels this test made go with it (once the System has let go of them), unless another
    // program staged something there meanwhile.
    if (!were_there) {
        RemoveDirectoryW(levels.c_str());
        RemoveDirectoryW(levels.parent_path().c_str());
    }
}

TEST(StagingFolder, LevelsGetTheProtectedDescriptor) {
    const testing::TempDir base;
    System sys;
    sys.machine_data = base.path();
    auto a = sys.make_private_dir();
    ASSERT_TRUE(a) << a.error();
    // Made again by the same program: the levels it made are used as they are.
    auto b = sys.make_private_dir();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->path.parent_path(), b->path.parent_path());
    if (testing::keeps_access_lists(base.path())) {
        for (const fs::path& level : {base.path() / "Velmorant", base.path() / "Velmorant" / "updates", a->path})
            EXPECT_EQ(allowed(level), elevated_only_entries()) << level;
        // A later run finds them its own.
        System next;
        next.machine_data = base.path();
        auto c = next.make_private_dir();
        EXPECT_TRUE(c) << c.error();
    } else {
        std::cerr << "not checked: this system does not keep the access lists of folders\n";
    }
}

// Makes `p` a junction to the folder `target`; false where the system cannot.
bool make_junction(const fs::path& p, const fs::path& target) {
    if (!CreateDirectoryW(p.c_str(), nullptr)) return false;
    const HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // The mount point data: the tag, the data's length, then the offsets and lengths of the
    // substitute and the print name, then both names, each ended by a zero.
    const std::wstring sub = L"\\??\\" + target.wstring(), print = target.wstring();
    const WORD names = static_cast<WORD>((sub.size() + print.size() + 2) * sizeof(wchar_t));
    const WORD fields[] = {static_cast<WORD>(4 * sizeof(WORD) + names), 0, 0,
                           static_cast<WORD>(sub.size() * sizeof(wchar_t)),
                           static_cast<WORD>((sub.size() + 1) * sizeof(wchar_t)),
                           static_cast<WORD>(print.size() * sizeof(wchar_t))};
    std::vector<unsigned char> data(sizeof(DWORD) + sizeof fields + names);
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(data.data(), &tag, sizeof tag);
    std::memcpy(data.data() + sizeof tag, fields, sizeof fields);
    std::memcpy(data.data() + sizeof tag + sizeof fields, sub.c_str(), (sub.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.data() + sizeof tag + sizeof fields + (sub.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr,
                                    0, &got, nullptr);
    CloseHandle(h);
    return ok && (GetFileAttributesW(p.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Makes the folder `p` with the descriptor `sddl`.
bool make_folder(const fs::path& p, const std::string& sddl) {
    const Descriptor sd = descriptor(sddl);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    return CreateDirectoryW(p.c_str(), &sa) != 0;
}

bool is_empty_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && fs::is_empty(p, ec);
}

TEST(StagingFolder, ALevelThatIsNotTheProgramsOwnIsRefused) {
    const std::string user = testing::current_user_sid();
    const std::string user_writes = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + ")";
    struct Case {
        const char* name;
        const char* level;  // the level refused: "Velmorant" or "Velmorant\updates"
        // Puts the level there in the folder `base`; false when this system cannot show the case.
        std::function<bool(const fs::path& base)> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a file", "Velmorant",
         [](const fs::path& base) { return System().write_file(base / "Velmorant", "x").has_value(); },
         "is not a folder"},
        {"a folder of the user", "Velmorant",
         [&](const fs::path& base) {
             return make_folder(base / "Velmorant", "O:" + user + user_writes) && owner_of(base / "Velmorant") == user;
         },
         "belongs to another owner"},
        {"a folder the user may change", "Velmorant",
         [&](const fs::path& base) {
             return testing::keeps_access_lists(base) && make_folder(base / "Velmorant", "O:BA" + user_writes) &&
                    owner_of(base / "Velmorant") == testing::ADMINISTRATORS;
         },
         "can be changed by others than the system and the Administrators"},
        {"a file below the program's own level", "Velmorant\\updates",
         [](const fs::path& base) {
             // Velmorant has to pass when it is read back.
             if (!testing::keeps_access_lists(base)) return false;
             {
                 System earlier;
                 earlier.machine_data = base;
                 if (!earlier.make_private_dir()) return false;
             }
             std::error_code ec;
             fs::remove_all(base / "Velmorant" / "updates", ec);
             return !ec && System().write_file(base / "Velmorant" / "updates", "x").has_value();
         },
         "is not a folder"},
        {"a junction", "Velmorant",
         [](const fs::path& base) {
             fs::create_directory(base / "elsewhere");
             return make_junction(base / "Velmorant", base / "elsewhere");
         },
         "is a link or junction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempDir base;
        if (!c.make(base.path())) {
            std::cerr << "not checked: this system cannot make " << c.name << "\n";
            continue;
        }
        System sys;
        sys.machine_data = base.path();
        const auto dir = sys.make_private_dir();
        ASSERT_FALSE(dir) << dir->path;
        EXPECT_EQ(dir.error(),
                  "could not create a temporary folder: " + utf8_path(base.path() / c.level) + " " + c.reason);
        // Nothing was made in it, nor where it leads.
        const fs::path level = base.path() / c.level;
        if (fs::is_directory(level)) {
            EXPECT_TRUE(is_empty_folder(level));
        }
        if (fs::exists(base.path() / "elsewhere")) {
            EXPECT_TRUE(is_empty_folder(base.path() / "elsewhere"));
        }
        // Nor is anything removed in it at a check.
        sys.remove_finished_dirs();
        EXPECT_TRUE(fs::exists(level));
    }
}

}  // namespace
}  // namespace velmorant::updater
