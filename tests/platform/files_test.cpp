// Writing and reading the program's own files: new files only, whole replacements, regular
// files only; a lock file.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

namespace velmorant::platform {
namespace {

using testing::files_in;
using testing::read_file;
using testing::TempDir;

// An existing file is never overwritten, and a missing parent folder fails rather than being
// created.
TEST(CreatePrivateFile, MakesANewFileAndNeverWritesOneThatIsThere) {
    TempDir dir;
    const auto path = dir.path() / "f";
    ASSERT_TRUE(create_private_file(path, "first"));
    EXPECT_EQ(read_file(path), "first");
    EXPECT_FALSE(create_private_file(path, "second"));
    EXPECT_EQ(read_file(path), "first");
    EXPECT_FALSE(create_private_file(dir.path() / "missing folder" / "f", "x"));
}

TEST(WriteFileAtomically, ReplacesOrKeepsTheTargetAndLeavesNoOtherFile) {
    TempDir dir;
    const auto target = dir.path() / "state.json";
    // With replace false, the write succeeds only while the target is absent; the default replaces
    // it, empty content included, and no temporary file remains.
    EXPECT_TRUE(write_file_atomically(target, "one", /*replace=*/false));
    EXPECT_EQ(read_file(target), "one");
    EXPECT_FALSE(write_file_atomically(target, "two", /*replace=*/false));
    EXPECT_EQ(read_file(target), "one");
    EXPECT_TRUE(write_file_atomically(target, "three"));
    EXPECT_EQ(read_file(target), "three");
    EXPECT_TRUE(write_file_atomically(target, ""));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"state.json"});
}

// A folder at the target's name makes the write fail without leaving a temporary file beside it.
TEST(WriteFileAtomically, AFolderInThePlaceOfTheTargetFailsAndLeavesNoOtherFile) {
    TempDir dir;
    fs::create_directories(dir.path() / "state.json" / "inside");
    EXPECT_FALSE(write_file_atomically(dir.path() / "state.json", "x"));
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(ReadRegularFile, ReadsFilesWholeAndNothingElse) {
    TempDir dir;
    // NUL, 0xFF and CR LF must come back unchanged, with no text translation; the 1 MiB file shows
    // the whole content is returned.
    const std::string bytes("a\0\xFF\r\nb", 6);
    ASSERT_TRUE(write_file_atomically(dir.path() / "f", bytes));
    EXPECT_EQ(read_regular_file(dir.path() / "f"), bytes);
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE(write_file_atomically(dir.path() / "big", big));
    EXPECT_EQ(read_regular_file(dir.path() / "big"), big);
    EXPECT_FALSE(read_regular_file(dir.path() / "missing"));
    // A folder is refused like a missing file.
    EXPECT_FALSE(read_regular_file(dir.path()));
}

// One holder at a time; dropped, the lock is free again. On Linux what stands at the lock's name
// that is no plain file is neither followed nor waited on, and gives way to the lock file.
TEST(LockFile, OneHolderAtATimeAndNothingAtItsNameIsFollowed) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& name, const fs::path& outside)> plant;
    };
    std::vector<Case> cases{
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"a lock file", [](const fs::path& n, const fs::path&) { std::ofstream(n) << ""; }},
    };
#ifndef _WIN32
    cases.push_back({"a link to another file", [](const fs::path& n, const fs::path& o) { fs::create_symlink(o, n); }});
    cases.push_back({"a link to nothing",
                     [](const fs::path& n, const fs::path& o) { fs::create_symlink(o.string() + ".absent", n); }});
    cases.push_back({"a FIFO", [](const fs::path& n, const fs::path&) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); }});
    cases.push_back({"an empty folder", [](const fs::path& n, const fs::path&) { fs::create_directory(n); }});
#endif
    // Each case gets a fresh folder. The first lock runs on another thread with a ten-second
    // limit, so a FIFO at the name that blocked the open would fail the case instead of hanging
    // it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path name = dir.path() / "lock", outside = dir.path() / "outside";
        std::ofstream(outside) << "keep";
        c.plant(name, outside);
        auto first = std::async(std::launch::async, [&] { return lock_file(name); });
        ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto lock = first.get();
        ASSERT_TRUE(lock) << lock.error().code;
        // Whatever was planted, the name must now be a regular file, while the outside file and
        // the dangling link's target stay untouched.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
        EXPECT_EQ(read_file(outside), "keep");
        EXPECT_FALSE(fs::exists(outside.string() + ".absent"));
        const auto second = lock_file(name);
        ASSERT_FALSE(second);
        // A second lock while the first is held must fail and report it as held.
        EXPECT_TRUE(second.error().held);
        // Overwriting the result drops the first lock, which must free the name for a new holder.
        lock = tl::unexpected(LockFailure{});
        EXPECT_TRUE(lock_file(name));
    }
}

}  // namespace
}  // namespace velmorant::platform
