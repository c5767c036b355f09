// What a check of the Windows updater removes of the update folders that earlier installs left,
// and what it leaves: a folder goes whole once nothing uses it, stays whole while its installer
// runs or a file in it is open, and a link or junction in it goes without what it leads to.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/handle_win.hpp"
#include "platform/security_win.hpp"
#include "support/links_win.hpp"
#include "support/support.hpp"
#include "updater/recording_system.hpp"
#include "updater/system.hpp"

namespace velmorant::updater {
namespace {

namespace fs = std::filesystem;
using platform::win::Handle;
using testing::read_file;

// A program that runs until it is ended.
const fs::path WAITING_PROGRAM = VELMORANT_WAITING_PROGRAM;

// Copies the waiting program to `relative` in `dir`.
bool put_waiting_program(System& sys, const PrivateDir& dir, const fs::path& relative) {
    return testing::put_file(sys, dir, relative, read_file(WAITING_PROGRAM)).has_value();
}

// `bytes` written to the new file `relative` of `dir`.
bool put(System& sys, const PrivateDir& dir, const fs::path& relative, std::string_view bytes) {
    return testing::put_file(sys, dir, relative, bytes).has_value();
}

// The process named `name` that this test program started.
Handle child_named(const std::wstring& name) {
    const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.h, &entry); more; more = Process32NextW(snapshot.h, &entry))
        if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, name.c_str()) == 0)
            return Handle(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    return Handle();
}

// Ends the process `p` and waits until it has ended.
void end(Handle& p) {
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(TerminateProcess(p.h, 1));
    ASSERT_EQ(WaitForSingleObject(p.h, INFINITE), WAIT_OBJECT_0);
    p.reset();
}

// The files in `dir` and all folders below it, relative to it, sorted.
std::vector<std::string> tree_of(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_symlink() || testing::is_reparse_point(it->path())) it.disable_recursion_pending();
        out.push_back(fs::relative(it->path(), dir).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// `ok`; when false, also a failure of the test: a step that every system must manage.
bool must(bool ok, const char* step) {
    if (!ok) ADD_FAILURE() << step << " failed";
    return ok;
}

struct Case {
    const char* name;
    // Fills the update folder `dir`, of the System `sys`, that an install made; `outside` is a
    // folder of the test beside the program's. Sets `release` to what ends the use of the folder,
    // or leaves it empty when nothing uses it. False when the case cannot be shown.
    std::function<bool(System& sys, PrivateDir& dir, const fs::path& outside, std::function<void()>& release)> fill;
};

TEST(UpdateFolderCleanUp, GoesWholeOnceNothingUsesItAndNeverLeavesIt) {
    const std::vector<Case> cases = {
        {"finished",
         [](System& sys, PrivateDir& dir, const fs::path&, std::function<void()>&) {
             fs::create_directories(dir.path / "bin" / "x");
             return must(put(sys, dir, fs::path("bin") / "x" / "data.cab", "cab"), "writing");
         }},
        {"a file in it is open",
         [](System& sys, PrivateDir& dir, const fs::path&, std::function<void()>& release) {
             if (!must(put(sys, dir, "data.cab", "cab"), "writing")) return false;
             // Opened as a reader that lets everyone else do anything.
             auto open = std::make_shared<Handle>(CreateFileW((dir.path / "data.cab").c_str(), GENERIC_READ,
                                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                              nullptr, OPEN_EXISTING, 0, nullptr));
             release = [open] { open->reset(); };
             return must(open->ok(), "opening");
         }},
        {"its installer runs from it",
         [](System& sys, PrivateDir& dir, const fs::path&, std::function<void()>& release) {
             if (!must(put_waiting_program(sys, dir, "velmorant-update.exe") && put(sys, dir, "readme.txt", "read me"),
                       "writing") ||
                 !must(sys.start_installer({utf8_path(dir.path / "velmorant-update.exe"), {"/P", "/UPDATE"}}, dir,
                                           Lock())
                           .has_value(),
                       "starting"))
                 return false;
             auto process = std::make_shared<Handle>(child_named(L"velmorant-update.exe"));
             release = [process] { end(*process); };
             return must(process->ok(), "finding the installer");
         }},
        {"a program that its installer started from it runs",
         [](System& sys, PrivateDir& dir, const fs::path&, std::function<void()>& release) {
             // Listed after the files beside the folder `bin`, so that they would go first.
             fs::create_directories(dir.path / "bin");
             if (!must(put_waiting_program(sys, dir, fs::path("bin") / "helper.exe") &&
                           put(sys, dir, "readme.txt", "read me"),
                       "writing"))
                 return false;
             std::wstring line = L"helper.exe";
             STARTUPINFOW si{};
             si.cb = sizeof si;
             PROCESS_INFORMATION pi{};
             if (!must(CreateProcessW((dir.path / "bin" / "helper.exe").c_str(), line.data(), nullptr, nullptr, FALSE,
                                      0, nullptr, nullptr, &si, &pi),
                       "starting"))
                 return false;
             CloseHandle(pi.hThread);
             auto process = std::make_shared<Handle>(pi.hProcess);
             release = [process] { end(*process); };
             return true;
         }},
        {"its installer runs from elsewhere, as msiexec does",
         [](System& sys, PrivateDir& dir, const fs::path& outside, std::function<void()>& release) {
             if (!must(testing::write_test_file(outside / "msiexec-stand-in.exe", read_file(WAITING_PROGRAM)) &&
                           put(sys, dir, "velmorant-update.msi", "msi") && put(sys, dir, "data.cab", "cab"),
                       "writing"))
                 return false;
             const InstallerCommand cmd{utf8_path(outside / "msiexec-stand-in.exe"),
                                        {"/i", utf8_path(dir.path / "velmorant-update.msi"), "/passive"}};
             if (!must(sys.start_installer(cmd, dir, Lock()).has_value(), "starting")) return false;
             auto process = std::make_shared<Handle>(child_named(L"msiexec-stand-in.exe"));
             release = [process] { end(*process); };
             return must(process->ok(), "finding the installer");
         }},
        {"a junction in it",
         [](System& sys, PrivateDir& dir, const fs::path& outside, std::function<void()>&) {
             return must(put(sys, dir, "a.txt", "a"), "writing") &&
                    testing::make_junction(dir.path / "junction", outside);
         }},
        {"a link to a folder in it",
         [](System&, PrivateDir& dir, const fs::path& outside, std::function<void()>&) {
             return testing::make_symlink(dir.path / "link", outside, true);
         }},
        {"a link to a file in it",
         [](System&, PrivateDir& dir, const fs::path& outside, std::function<void()>&) {
             fs::create_directories(dir.path / "bin");
             return testing::make_symlink(dir.path / "bin" / "link.txt", outside / "keep.txt", false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempDir base, outside;
        ASSERT_TRUE(testing::write_test_file(outside.path() / "keep.txt", "keep"));
        System sys;
        sys.program_dir = base.path();
        sys.old_staging_dir = base.path();
        auto dir = sys.make_private_dir();
        ASSERT_TRUE(dir) << dir.error();
        std::function<void()> release;
        if (!c.fill(sys, *dir, outside.path(), release)) {
            if (!HasFailure()) std::cerr << "not checked: this system cannot make " << c.name << "\n";
            continue;
        }
        // The program that staged it has ended.
        dir->lock.reset();
        const auto before = tree_of(dir->path), outside_before = tree_of(outside.path());
        sys.remove_finished_dirs();
        if (release) {
            // All of it stays while it is used, with nothing left to go once the use ends, and
            // goes at the first check after.
            EXPECT_EQ(tree_of(dir->path), before);
            release();
            EXPECT_EQ(tree_of(dir->path), before);
            sys.remove_finished_dirs();
        }
        EXPECT_FALSE(fs::exists(dir->path));
        EXPECT_TRUE(fs::is_directory(base.path() / "updates"));
        // Nothing was removed where a link led.
        EXPECT_EQ(tree_of(outside.path()), outside_before);
        EXPECT_EQ(read_file(outside.path() / "keep.txt"), "keep");
    }
}

// What earlier versions staged in the user's temporary folder goes at the first check of a run,
// and nothing else there; a later check of the same run looks no more.
TEST(UpdateFolderCleanUp, EarlierVersionsFoldersInTheTemporaryFolderGoOnce) {
    const testing::TempDir base, temp, outside;
    ASSERT_TRUE(testing::write_test_file(outside.path() / "keep.txt", "keep"));
    // As those versions made them: readable by the user, changed by the elevated side alone.
    auto security = platform::win::AdminWriteSecurity::make();
    ASSERT_TRUE(security) << security.error();
    const fs::path old = temp.path() / "velmorant-update-0123456789abcdef";
    ASSERT_TRUE(CreateDirectoryW(old.c_str(), security->attributes()));
    fs::create_directories(old / "bin");
    ASSERT_TRUE(testing::write_test_file(old / "bin" / "Velmorant_0.1.2_x64-setup.exe", "MZ"));
    const std::vector<std::string> others = {"other", "velmorant-update-0123", "velmorant-update-0123456789abcdef0",
                                             "velmorant-update-0123456789abcdeg"};
    for (const auto& name : others) fs::create_directories(temp.path() / name);
    const bool junction =
        testing::make_junction(temp.path() / "velmorant-update-1111111111111111", outside.path());
    if (!junction) std::cerr << "not checked: this system cannot make a junction\n";

    System sys;
    sys.program_dir = base.path();
    sys.old_staging_dir = temp.path();
    sys.remove_finished_dirs();
    EXPECT_EQ(testing::files_in(temp.path()), others);
    EXPECT_EQ(testing::files_in(outside.path()), std::vector<std::string>{"keep.txt"});

    fs::create_directories(temp.path() / "velmorant-update-fedcba9876543210");
    sys.remove_finished_dirs();
    EXPECT_TRUE(fs::exists(temp.path() / "velmorant-update-fedcba9876543210"));
}

}  // namespace
}  // namespace velmorant::updater
