// Where the Windows updater stages an update: under `updates` in the program's own folder, a
// level owned by the Administrators that only they and the system may change, taken back
// (moved aside and made anew) when it is there already and is not the program's own.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/access_win.hpp"
#include "support/links_win.hpp"
#include "support/support.hpp"
#include "updater/recording_system.hpp"
#include "updater/system.hpp"
#include "updater/system_win.hpp"

namespace velmorant::updater {
namespace {

namespace fs = std::filesystem;
using testing::allowed;
using testing::elevated_only_entries;
using testing::owner_of;
using testing::read_file;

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

// `info` of the descriptor `sd` as SDDL.
std::string sddl_of(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION info) {
    char* text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, info, &text, nullptr));
    std::string out = text != nullptr ? text : "";
    LocalFree(text);
    return out;
}

// The descriptor that the program makes the levels and update folders with, as SDDL.
std::string program_sddl(SECURITY_INFORMATION info) {
    auto security = staging_security();
    EXPECT_TRUE(security);
    return security ? sddl_of(security->attributes()->lpSecurityDescriptor, info) : "";
}

// The descriptor the program makes the levels with passes the check that a later run applies to
// the levels it finds, as does the same one made by another administrator; one that another
// owner holds, or that anyone else may change, is refused. Read from memory: wine keeps no owner
// or access list on its disk.
TEST(StagingLevel, OnlyTheProgramsOwnIsAccepted) {
    const std::string user = testing::current_user_sid();
    const std::string ours = program_sddl(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    const std::string ours_dacl = program_sddl(DACL_SECURITY_INFORMATION);
    ASSERT_EQ(ours_dacl.substr(0, 3), "D:P");
    const std::string others_change = "can be changed by others than the system and the Administrators";
    const std::string elevated = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    const struct {
        const char* name;
        std::string sddl;
        std::optional<std::string> fault;
    } cases[] = {
        {"made by the program", ours, std::nullopt},
        {"owned by the system", "O:SY" + ours_dacl, std::nullopt},
        {"made by another administrator", "O:BA" + elevated + "(A;OICI;FRFX;;;S-1-5-21-1-2-3-1001)(A;OICI;FRFX;;;OW)",
         std::nullopt},
        {"a denial for everyone else", "O:BA" + elevated + "(D;OICI;FA;;;WD)", std::nullopt},
        {"owned by the user", "O:" + user + ours_dacl, "belongs to another owner"},
        {"owned by everyone", "O:WD" + ours_dacl, "belongs to another owner"},
        {"no owner", ours_dacl, "belongs to another owner"},
        {"rules from the folder around", "O:BAD:" + ours_dacl.substr(3), others_change},
        {"no access list", "O:BAD:NO_ACCESS_CONTROL", others_change},
        {"the user may add files", "O:BA" + elevated + "(A;OICI;0x1200ab;;;" + user + ")", others_change},
        {"the users may add folders", "O:BA" + elevated + "(A;;0x1200ad;;;BU)", others_change},
        {"the user may remove it", "O:BA" + elevated + "(A;;0x1300a9;;;" + user + ")", others_change},
        {"the owner may rewrite the rules", "O:BA" + elevated + "(A;;WD;;;OW)", others_change},
        {"full control for whoever makes something inside", "O:BA" + elevated + "(A;OICIIO;GA;;;CO)", others_change},
    };
    for (const auto& c : cases)
        EXPECT_EQ(staging_level_fault(descriptor(c.sddl).get()), c.fault) << c.name << ": " << c.sddl;
}

// Runs of the program one after the other stage in the same level: each finds the one an
// earlier run made its own, and leaves the earlier runs' folders where they are.
TEST(StagingFolder, LaterRunsAcceptTheLevelAnEarlierOneMade) {
    // What the maker writes passes the check a later run makes of what it finds, read from
    // memory, as wine keeps no descriptor on its disk.
    auto security = staging_security();
    ASSERT_TRUE(security) << security.error();
    EXPECT_EQ(staging_level_fault(security->attributes()->lpSecurityDescriptor), std::nullopt);

    const testing::TempDir base;
    const bool kept = testing::keeps_access_lists(base.path());
    std::vector<fs::path> made;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        System sys;
        sys.program_dir = base.path();
        sys.remove_finished_dirs();
        auto dir = sys.make_private_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(dir->path.parent_path(), base.path() / "updates");
        // Made by the same run again: the level is used as it is.
        auto again = sys.make_private_dir();
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->path.parent_path(), dir->path.parent_path());
        made.push_back(dir->path);
        if (!kept) continue;
        for (const fs::path& level : {dir->path.parent_path(), dir->path}) {
            EXPECT_EQ(allowed(level), elevated_only_entries()) << level;
            EXPECT_EQ(owner_of(level), testing::ADMINISTRATORS) << level;
        }
        // Nothing was moved aside, and the earlier runs' folders (their installers may still
        // run) are there.
        EXPECT_EQ(testing::files_in(base.path()), std::vector<std::string>{"updates"});
        for (const auto& earlier : made) EXPECT_TRUE(fs::is_directory(earlier)) << earlier;
    }
    if (!kept) std::cerr << "not checked on the disk: this system does not keep owners and access lists\n";
}

// Makes the folder `p` with the descriptor `sddl`.
bool make_folder(const fs::path& p, const std::string& sddl) {
    const Descriptor sd = descriptor(sddl);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    return CreateDirectoryW(p.c_str(), &sa) != 0;
}

// Whether this program may list the folder `p`.
bool can_list(const fs::path& p) {
    const HANDLE h = CreateFileW(p.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// The entries of `dir` whose names begin with `prefix`.
std::vector<fs::path> entries_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& name : testing::files_in(dir))
        if (name.rfind(prefix, 0) == 0) out.push_back(dir / name);
    return out;
}

// An `updates` that is not the program's own, whoever put it there and whatever it is, is kept
// under another name, and the update is staged in one made anew.
TEST(StagingFolder, ALevelThatIsNotTheProgramsOwnIsMovedAside) {
    const std::string user = testing::current_user_sid();
    const std::string user_writes = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + ")";
    struct Case {
        const char* name;
        // Puts it at `level` in the folder `base`; false when this system cannot show the case.
        std::function<bool(const fs::path& base, const fs::path& level)> make;
    };
    const std::vector<Case> cases = {
        {"a file", [](const fs::path&, const fs::path& level) { return testing::write_test_file(level, "x"); }},
        {"a folder of the user",
         [&](const fs::path&, const fs::path& level) {
             return make_folder(level, "O:" + user + user_writes) && owner_of(level) == user;
         }},
        {"a folder the user may change",
         [&](const fs::path& base, const fs::path& level) {
             return testing::keeps_access_lists(base) && make_folder(level, "O:BA" + user_writes) &&
                    owner_of(level) == testing::ADMINISTRATORS;
         }},
        {"a folder the Administrators may not open",
         [](const fs::path& base, const fs::path& level) {
             return testing::keeps_access_lists(base) && make_folder(level, "O:BAD:P(A;;FA;;;SY)") && !can_list(level);
         }},
        {"a junction",
         [](const fs::path& base, const fs::path& level) {
             fs::create_directory(base / "elsewhere");
             return testing::make_junction(level, base / "elsewhere");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempDir base;
        const fs::path level = base.path() / "updates";
        if (!c.make(base.path(), level)) {
            std::cerr << "not checked: this system cannot make " << c.name << "\n";
            continue;
        }
        // A file put inside the folder that was there tells it apart after the move.
        const bool was_junction = testing::is_reparse_point(level);
        const bool marked = fs::is_directory(level) && !was_junction && can_list(level);
        if (marked) {
            ASSERT_TRUE(testing::write_test_file(level / "theirs", "y"));
        }
        System sys;
        sys.program_dir = base.path();
        sys.old_staging_dir = base.path();
        // A check before the update leaves it as it is.
        sys.remove_finished_dirs();
        EXPECT_TRUE(entries_starting(base.path(), "updates-").empty());

        auto dir = sys.make_private_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(dir->path.parent_path(), level);
        EXPECT_FALSE(testing::is_reparse_point(level));
        EXPECT_EQ(testing::files_in(level), std::vector<std::string>{dir->path.filename().string()});
        if (testing::keeps_access_lists(base.path())) {
            EXPECT_EQ(allowed(level), elevated_only_entries());
            EXPECT_EQ(owner_of(level), testing::ADMINISTRATORS);
        }
        // What was there is kept whole beside it, and nothing was made where a junction led.
        const auto aside = entries_starting(base.path(), "updates-aside-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].filename().string().size(), std::string("updates-aside-").size() + 16);
        if (was_junction) {
            EXPECT_TRUE(testing::is_reparse_point(aside[0]));
            EXPECT_TRUE(testing::files_in(base.path() / "elsewhere").empty());
            RemoveDirectoryW(aside[0].c_str());  // the junction itself, before the folder goes
        } else if (marked) {
            EXPECT_EQ(read_file(aside[0] / "theirs"), "y");
        } else if (!fs::is_directory(aside[0])) {
            EXPECT_EQ(read_file(aside[0]), "x");
        }
        dir->lock.reset();
    }
}

// A level that is not the program's own and cannot be moved aside fails the update with a
// text that names it, that time only.
TEST(StagingFolder, ALevelThatCannotBeMovedAsideIsNamedAndTakenBackLater) {
    const testing::TempDir base;
    const fs::path level = base.path() / "updates";
    const std::string user = testing::current_user_sid();
    ASSERT_TRUE(make_folder(level, "O:" + user + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + ")"));
    if (owner_of(level) != user) GTEST_SKIP() << "this system gives the folder another owner";
    // Held open without delete sharing, as a program of the user may hold it.
    HANDLE held = CreateFileW(level.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    {
        System sys;
        sys.program_dir = base.path();
        const auto dir = sys.make_private_dir();
        CloseHandle(held);
        ASSERT_FALSE(dir) << dir->path;
        EXPECT_EQ(dir.error(), "could not create a temporary folder: " + utf8_path(level) +
                                   " belongs to another owner; moving it aside failed: " +
                                   platform::os_error_text(ERROR_SHARING_VIOLATION));
    }
    System next;
    next.program_dir = base.path();
    auto dir = next.make_private_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->path.parent_path(), level);
    EXPECT_EQ(entries_starting(base.path(), "updates-aside-").size(), 1u);
    dir->lock.reset();
}

}  // namespace
}  // namespace velmorant::updater
