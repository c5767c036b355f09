// The Linux side of the program's own files: links and FIFOs at their names, a full disk, and
// the private temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <functional>

#include "platform/platform.hpp"
#include "support/linux_support.hpp"
#include "support/support.hpp"

namespace velmorant::platform {
namespace {

using testing::files_in;
using testing::FileSizeLimit;
using testing::read_file;
using testing::TempDir;

// Both an existing file and a dangling link are tried: the call must fail, leave the link in
// place, keep the outside file's content and never create the absent target.
TEST(CreatePrivateFile, ALinkAtTheNameIsNeverFollowed) {
    TempDir dir;
    const auto outside = dir.path() / "outside";
    std::ofstream(outside) << "keep";
    for (const auto& target : {outside, dir.path() / "absent"}) {
        const auto name = dir.path() / "planted";
        fs::create_symlink(target, name);
        EXPECT_FALSE(create_private_file(name, "written")) << target;
        EXPECT_TRUE(fs::is_symlink(name));
        fs::remove(name);
    }
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(CreatePrivateFile, TheFileIsOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    // A mask of 0777 would clear every bit if the mode came from the umask; each result must still
    // be exactly 0600.
    for (const mode_t mask : {0000, 0022, 0777}) {
        const mode_t old = ::umask(mask);
        const auto path = dir.path() / std::to_string(mask);
        EXPECT_TRUE(create_private_file(path, "x"));
        ::umask(old);
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write) << mask;
    }
}

TEST(WriteFileAtomically, AFullDiskLeavesTheOldFileAndNoOther) {
    TempDir dir;
    const auto target = dir.path() / "state.json";
    ASSERT_TRUE(write_file_atomically(target, "old"));
    {
        // For this scope a file cannot grow past four bytes, so the longer write fails; the old
        // content must stay and no temporary file may be left beside it.
        FileSizeLimit full(4);
        EXPECT_FALSE(write_file_atomically(target, "longer than four bytes"));
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"state.json"});
}

// Sets the time of the last change of the entry at `p`, not of what a link there points to.
void set_changed(const fs::path& p, std::chrono::seconds ago) {
    // The first entry keeps the access time (UTIME_OMIT); the second sets the modification time to
    // now minus `ago`. AT_SYMLINK_NOFOLLOW stamps a link itself, not its target.
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - ago.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Only names of the form state.json.<n>.tmp, where n is a plain decimal that fits in 64 bits, may
// be removed, and only regular files of this user old enough to be abandoned: 61 s old is removed
// while 0 s and 30 s are kept.
TEST(WriteFileAtomically, RemovesTheOldLeftoversOfItsOwnCutShortWritesAndNothingElse) {
    using std::chrono::seconds;
    const auto file = [](const fs::path& p) { std::ofstream(p) << "cut"; };
    struct Case {
        std::string name;
        bool removed;
        std::function<void(const fs::path&)> plant = nullptr;  // a file unless given
        // An hour old unless a case says otherwise, well past the age at which leftovers are
        // removed.
        seconds changed = std::chrono::hours(1);               // how long ago
        bool needs_root = false;
    };
    // 0 and UINT64_MAX are accepted, while a leading zero, a sign, a space, one past UINT64_MAX or
    // any other suffix or prefix is not.
    const Case cases[] = {
        {"state.json.1234567890.tmp", true},
        {"state.json.0.tmp", true},
        {"state.json.18446744073709551615.tmp", true},
        {"state.json.61.tmp", true, nullptr, seconds(61)},
        // A write of another program under way.
        {"state.json.42.tmp", false, nullptr, seconds(0)},
        {"state.json.43.tmp", false, nullptr, seconds(30)},
        // Not a name that the write gives.
        {"state.json.18446744073709551616.tmp", false},
        {"state.json.012.tmp", false},
        {"state.json.+12.tmp", false},
        {"state.json.-12.tmp", false},
        {"state.json. 12.tmp", false},
        {"state.json..tmp", false},
        {"state.json.12a.tmp", false},
        {"state.json.12.tmp~", false},
        {"state.json.12.TMP", false},
        {"state.json.12.tmp.tmp", false},
        {"state.json12.tmp", false},
        {"xstate.json.12.tmp", false},
        {"secret.key.12.tmp", false},
        // Not a regular file of the user's.
        {"state.json.13.tmp", false, [](const fs::path& p) { fs::create_symlink("outside", p); }},
        {"state.json.14.tmp", false, [](const fs::path& p) { fs::create_directory(p); }},
        {"state.json.15.tmp", false, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"state.json.16.tmp", false,
         [&](const fs::path& p) {
             file(p);
             // Handing the file to another user needs root, which is why this case sets
             // needs_root.
             ASSERT_EQ(::chown(p.c_str(), 65534, static_cast<gid_t>(-1)), 0);
         },
         std::chrono::hours(1), true},
    };
    TempDir dir;
    // The outside file is the target of the link case and is also an hour old, so only the entry's
    // own type can keep it; its content must survive.
    std::ofstream(dir.path() / "outside") << "keep";
    set_changed(dir.path() / "outside", std::chrono::hours(1));
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
        const auto p = dir.path() / c.name;
        (c.plant ? c.plant : file)(p);
        // The time is set after planting; for a link it is the link's own time, not its target's.
        set_changed(p, c.changed);
    }
    // One atomic write triggers the cleanup of every planted entry at once.
    ASSERT_TRUE(write_file_atomically(dir.path() / "state.json", "new"));
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        // symlink_status checks the entry itself, so a kept link counts as present whatever its
        // target is.
        EXPECT_EQ(!fs::exists(fs::symlink_status(dir.path() / c.name)), c.removed) << c.name;
    }
    EXPECT_EQ(read_file(dir.path() / "outside"), "keep");
    EXPECT_EQ(read_file(dir.path() / "state.json"), "new");
}

TEST(ReadRegularFile, AFifoOrADeviceIsRefusedWithoutWaiting) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO with no writer can block, so the read runs on another thread and gets ten
    // seconds; if it is still waiting, a writer opens and closes the FIFO to let it finish.
    auto read = std::async(std::launch::async, [&] { return read_regular_file(fifo); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO waits for a writer";
        std::ofstream(fifo) << "";  // a writer comes and goes, so that the reader can end
    }
    EXPECT_FALSE(read.get());
    // /dev/null is a character device, so it is refused like the FIFO.
    EXPECT_FALSE(read_regular_file("/dev/null"));
}

// By default a link is followed; with Links::Refuse the link is rejected while the same file read
// by its real name still succeeds.
TEST(ReadRegularFile, ALinkIsFollowedOnlyWhenAllowed) {
    TempDir dir;
    std::ofstream(dir.path() / "target") << "content";
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    EXPECT_EQ(read_regular_file(dir.path() / "link"), "content");
    EXPECT_FALSE(read_regular_file(dir.path() / "link", Links::Refuse));
    EXPECT_EQ(read_regular_file(dir.path() / "target", Links::Refuse), "content");
}

// Points the temporary folder at a folder of the test for its length.
class TempFolder {
public:
    TempFolder() { ::setenv("TMPDIR", root.path().c_str(), 1); }
    ~TempFolder() { ::unsetenv("TMPDIR"); }
    // The per-user folder name, velmorant-<euid>, under the test's TMPDIR.
    fs::path mine() const { return root.path() / ("velmorant-" + std::to_string(::geteuid())); }
    TempDir root;
};

// The first call makes the folder 0700; a second call keeps its contents; after the mode is
// loosened, the next call returns the same folder and sets it back to 0700.
TEST(PrivateTempDir, IsMadeOwnerOnlyAndKept) {
    TempFolder tmp;
    EXPECT_EQ(private_temp_dir(), tmp.mine());
    EXPECT_EQ(fs::status(tmp.mine()).permissions(), fs::perms::owner_all);
    std::ofstream(tmp.mine() / "kept") << "x";
    EXPECT_EQ(private_temp_dir(), tmp.mine());
    EXPECT_TRUE(fs::exists(tmp.mine() / "kept"));
    fs::permissions(tmp.mine(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
    EXPECT_EQ(private_temp_dir(), tmp.mine());
    EXPECT_EQ(fs::status(tmp.mine()).permissions(), fs::perms::owner_all);
}

// Whatever stands at the per-user name, the call must fail, must not create the dangling link's
// target and must put nothing into a linked folder.
TEST(PrivateTempDir, RefusesALinkAFileOrAnotherUsersFolderAtItsName) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& mine, const fs::path& root)> plant;
        bool needs_root = false;
    };
    const Case cases[] = {
        {"a link to a folder of ours",
         [](const fs::path& mine, const fs::path& root) {
             fs::create_directory(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", mine);
         }},
        {"a dangling link", [](const fs::path& mine, const fs::path& root) { fs::create_symlink(root / "nothing", mine); }},
        {"a file", [](const fs::path& mine, const fs::path&) { std::ofstream(mine) << "x"; }},
        {"another user's folder",
         [](const fs::path& mine, const fs::path&) {
             fs::create_directory(mine);
             fs::permissions(mine, fs::perms::owner_all);
             ASSERT_EQ(::chown(mine.c_str(), 65534, static_cast<gid_t>(-1)), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
        // A fresh TMPDIR for each case, so what one case plants cannot affect the next.
        TempFolder tmp;
        c.plant(tmp.mine(), tmp.root.path());
        EXPECT_FALSE(private_temp_dir()) << c.name;
        EXPECT_FALSE(fs::exists(tmp.root.path() / "nothing")) << c.name;
        if (fs::exists(tmp.root.path() / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(tmp.root.path() / "elsewhere")) << c.name;
        }
    }
}

}  // namespace
}  // namespace velmorant::platform
