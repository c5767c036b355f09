// The Linux link opener with a stand-in handler that records who it runs as, its arguments and
// its environment. The cases of a program elevated from a desktop session need root, to become
// the user "nobody"; without root they are skipped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "support/linux_support.hpp"
#include "support/support.hpp"

namespace {

using velmorant::platform::LinkOpener;
using velmorant::testing::in_new_process;
using velmorant::testing::read_file;
using velmorant::testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* LINK = "https://pay.example/bill?id=1&who='a b'$(x)";

// Sets and unsets environment variables for one test; the old values come back at its end.
class ScopedEnv {
public:
    ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
        return *this;
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A folder holding the stand-in handler `opener`, open to every user so that the handler can
// write its record there whoever it runs as.
class StandIn {
public:
    // `tail` is the script's last line: how it ends.
    explicit StandIn(const std::string& tail = "exit 0", const std::string& name = "opener") {
        fs::permissions(dir_.path(), fs::perms::all);
        program_ = dir_.path() / name;
        // The record appears whole, in one step.
        const std::string record = "'" + this->record().string() + "'";
        // Besides who it is and what it got: its session and controlling terminal (fields 6
        // and 7 of its stat line), what its standard input, output and error are (read before
        // its output goes to the record; "terminal" for any terminal), and the descriptors that
        // a program it starts holds (the listing's own folder is the one after the standard three).
        std::ofstream(program_) << "#!/bin/sh\n"
                                   "read -r _ _ _ _ _ sid ctty _ < /proc/$$/stat\n"
                                   "for n in 0 1 2; do if [ -t $n ]; then eval \"std$n=terminal\"; else\n"
                                   "  eval \"std$n=\\$(readlink /proc/$$/fd/$n)\"; fi; done\n"
                                   "{ echo \"uid=$(id -u)\"; echo \"gid=$(id -g)\"; echo \"groups=$(id -G)\";\n"
                                   "  echo \"argc=$#\"; echo \"arg=$1\"; echo \"pid=$$\"; echo \"sid=$sid\";\n"
                                   "  echo \"ctty=$ctty\"; echo \"stdin=$std0\"; echo \"stdout=$std1\"; echo \"stderr=$std2\";\n"
                                   "  echo \"fds=$(ls /proc/self/fd | tr '\\n' ' ')\";\n"
                                   "  env; } > "
                                << record << ".new && mv " << record << ".new " << record << "\n"
                                << tail << "\n";
        fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }
    LinkOpener opener() const { return LinkOpener{program_.string()}; }
    const fs::path& dir() const { return dir_.path(); }
    fs::path record() const { return dir_.path() / "record"; }
    bool ran() const { return fs::exists(record()); }
    // The record's lines as key and value, split at the first "=".
    std::map<std::string, std::string> seen() const {
        std::map<std::string, std::string> out;
        std::istringstream in(read_file(record()));
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        return out;
    }

private:
    TempDir dir_;
    fs::path program_;
};

// The environment of a program that nobody elevated.
ScopedEnv not_elevated() {
    ScopedEnv env;
    for (const char* v : {"PKEXEC_UID", "SUDO_UID", "SUDO_GID", "SUDO_USER"}) env.set(v, std::nullopt);
    return env;
}

TEST(LinkOpener, HandsTheWholeLinkToTheHandlerAndReportsItsExit) {
    auto env = not_elevated();
    env.set("VELMORANT_TEST_MARK", "kept");
    for (const auto& [tail, ok] : std::vector<std::pair<std::string, bool>>{{"exit 0", true}, {"exit 3", false}}) {
        StandIn s(tail);
        EXPECT_EQ(s.opener().open(LINK), ok) << tail;
        const auto seen = s.seen();
        EXPECT_EQ(seen.at("argc"), "1");
        EXPECT_EQ(seen.at("arg"), LINK);
        EXPECT_EQ(seen.at("uid"), std::to_string(::geteuid()));
        // Not elevated from another user: the program's own environment.
        EXPECT_EQ(seen.at("VELMORANT_TEST_MARK"), "kept");
    }
}

TEST(LinkOpener, FindsAHandlerNamedWithoutFolderOnPath) {
    auto env = not_elevated();
    StandIn s("exit 0", "velmorant-test-opener");
    env.set("PATH", "/nonexistent:" + s.dir().string() + ":/usr/bin:/bin");
    EXPECT_TRUE(LinkOpener{"velmorant-test-opener"}.open(LINK));
    EXPECT_TRUE(s.ran());
    EXPECT_FALSE(LinkOpener{"velmorant-no-such-opener"}.open(LINK));
    EXPECT_FALSE(LinkOpener{(s.dir() / "missing").string()}.open(LINK));
}

TEST(LinkOpener, AHandlerThatDoesNotReturnIsLeftAfterTheWait) {
    auto env = not_elevated();
    StandIn s("exec sleep 60 >/dev/null 2>&1");
    LinkOpener o = s.opener();
    o.wait = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(o.open(LINK));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The handler may not have written its record yet; it still runs.
    ASSERT_TRUE(velmorant::testing::eventually([&] { return s.ran(); }));
    ::kill(std::stoi(s.seen().at("pid")), SIGKILL);
}

// Runs `o.open(LINK)` in a child that leads a session of its own with a new pseudo-terminal as
// its controlling terminal and its standard input, output and error, as a root shell in a
// terminal does. False when the child could not set that up or the opener failed.
bool open_from_terminal(const LinkOpener& o) {
    return in_new_process([&] {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() < 0) return false;
        const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) return false;
        for (int fd = 0; fd <= 2; ++fd)
            if (::dup2(tty, fd) != fd || !::isatty(fd)) return false;
        return o.open(LINK);
    });
}

TEST(LinkOpener, TheHandlerHasASessionOfItsOwnAndNoTerminal) {
    // [elevated by sudo from the user nobody, which takes root; not elevated]
    for (const bool elevated : {true, false}) {
        SCOPED_TRACE(elevated ? "sudo" : "not elevated");
        auto env = not_elevated();
        const passwd* pw = ::getpwnam("nobody");
        if (elevated && (::geteuid() != 0 || pw == nullptr)) continue;
        if (elevated) env.set("SUDO_UID", std::to_string(pw->pw_uid)).set("SUDO_GID", std::to_string(pw->pw_gid));
        StandIn s;
        ASSERT_TRUE(open_from_terminal(s.opener()));
        const auto seen = s.seen();
        EXPECT_EQ(seen.at("uid"), std::to_string(elevated ? pw->pw_uid : ::geteuid()));
        EXPECT_EQ(seen.at("sid"), seen.at("pid"));
        EXPECT_EQ(seen.at("ctty"), "0");
        // None of the program's terminal descriptors: what is typed there, or written, stays
        // out of the handler's reach.
        for (const char* fd : {"stdin", "stdout", "stderr"}) EXPECT_EQ(seen.at(fd), "/dev/null") << fd;
    }
}

// Makes close_range fail with `err` in this process and every process it starts. True when the
// call now fails so.
bool fail_close_range(int err) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 &&
           ::close_range(~0U - 1, ~0U, 0) == -1 && errno == err;
}

TEST(LinkOpener, TheHandlerHoldsNoDescriptorButTheStandardThree) {
    auto env = not_elevated();
    // [how close_range fails: not at all; as on an older kernel; as under a seccomp filter]
    for (const int err : {0, ENOSYS, EPERM}) {
        SCOPED_TRACE(err);
        StandIn s;
        const fs::path secret = s.dir() / "root-only";
        ASSERT_TRUE(in_new_process([&] {
            if (err != 0 && !fail_close_range(err)) return false;
            // Descriptors that the handler would keep, none closed on exec: a file open for
            // writing, both ends of a pipe, and the file again far up.
            const int file = ::open(secret.c_str(), O_WRONLY | O_CREAT, 0600);
            int pipe_ends[2];
            return file >= 0 && ::pipe(pipe_ends) == 0 && ::dup2(file, 200) == 200 && s.opener().open(LINK);
        }));
        EXPECT_EQ(s.seen().at("fds"), "0 1 2 3 ");
    }
}

TEST(LinkOpener, NoHandlerStartsWhenTheDescriptorsCanNeitherBeClosedAtOnceNorListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hide /proc";
    auto env = not_elevated();
    StandIn s;
    EXPECT_TRUE(in_new_process([&] {
        // An empty /proc, in a mount namespace of this child alone.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || !fail_close_range(ENOSYS))
            return false;
        return !s.opener().open(LINK);
    }));
    EXPECT_FALSE(s.ran());
}

TEST(LinkOpener, NoHandlerStartsWithoutTheNullDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hide /dev";
    auto env = not_elevated();
    StandIn s;
    EXPECT_TRUE(in_new_process([&] {
        // An empty /dev, in a mount namespace of this child alone.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0 || ::access("/dev/null", F_OK) == 0)
            return false;
        return !s.opener().open(LINK);
    }));
    EXPECT_FALSE(s.ran());
}

// The cases below become another user, which takes root.
class Elevated : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        const passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no user nobody";
        uid = std::to_string(pw->pw_uid);
        gid = std::to_string(pw->pw_gid);
        home = pw->pw_dir;
    }
    std::string uid, gid, home;
};

TEST_F(Elevated, SudoAndPkexecOpenAsTheUserWithTheirGroupsAndSession) {
    struct Case {
        const char* tool;
        std::map<std::string, std::optional<std::string>> vars;  // "@" stands for nobody's uid
        std::string want_gid;                                     // "@" for nobody's own group
    };
    const std::vector<Case> cases = {
        {"sudo", {{"SUDO_UID", "@"}, {"SUDO_GID", "@"}, {"SUDO_USER", "nobody"}}, "@"},
        // The group that sudo names wins over the user's own.
        {"sudo, group users", {{"SUDO_UID", "@"}, {"SUDO_GID", "100"}, {"SUDO_USER", "nobody"}}, "100"},
        {"pkexec", {{"PKEXEC_UID", "@"}}, "@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto env = not_elevated();
        env.set("DISPLAY", ":77").set("LANG", "ru_RU.UTF-8").set("VELMORANT_TEST_ROOT_ONLY", "1");
        // Root's own runtime folder and bus stay root's.
        env.set("XDG_RUNTIME_DIR", "/root").set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/root/bus");
        for (const auto& [k, v] : c.vars) env.set(k, v == "@" ? uid : v);
        StandIn s;
        ASSERT_TRUE(s.opener().open(LINK));
        const auto seen = s.seen();
        const std::string want_gid = c.want_gid == "@" ? gid : c.want_gid;
        EXPECT_EQ(seen.at("uid"), uid);
        EXPECT_EQ(seen.at("gid"), want_gid);
        // Root's groups are gone: nobody belongs to no group but the one given.
        EXPECT_EQ(seen.at("groups"), want_gid);
        EXPECT_EQ(seen.at("arg"), LINK);
        EXPECT_EQ(seen.at("HOME"), home);
        EXPECT_EQ(seen.at("USER"), "nobody");
        EXPECT_EQ(seen.at("LOGNAME"), "nobody");
        EXPECT_EQ(seen.at("DISPLAY"), ":77");
        EXPECT_EQ(seen.at("LANG"), "ru_RU.UTF-8");
        EXPECT_FALSE(seen.contains("VELMORANT_TEST_ROOT_ONLY"));
        EXPECT_FALSE(seen.contains("SUDO_UID"));
        if (!fs::exists("/run/user/" + uid)) {
            EXPECT_FALSE(seen.contains("XDG_RUNTIME_DIR"));
            EXPECT_FALSE(seen.contains("DBUS_SESSION_BUS_ADDRESS"));
        }
    }
}

TEST_F(Elevated, TheUsersRuntimeFolderAndSessionBus) {
    StandIn s;
    const fs::path runtime = s.dir() / "runtime";
    fs::create_directory(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), static_cast<uid_t>(std::stoul(uid)), static_cast<gid_t>(std::stoul(gid))), 0);
    const std::string bus = (runtime / "bus").string();
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    bus.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // [the bus address the program has, the one the user's handler gets]
    for (const auto& [inherited, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "unix:path=" + bus}, {"unix:path=/elsewhere/bus", "unix:path=/elsewhere/bus"}}) {
        auto env = not_elevated();
        env.set("SUDO_UID", uid).set("SUDO_GID", gid).set("XDG_RUNTIME_DIR", runtime.string());
        env.set("DBUS_SESSION_BUS_ADDRESS", inherited);
        ASSERT_TRUE(s.opener().open(LINK));
        const auto seen = s.seen();
        EXPECT_EQ(seen.at("uid"), uid);
        EXPECT_EQ(seen.at("XDG_RUNTIME_DIR"), runtime.string());
        EXPECT_EQ(seen.at("DBUS_SESSION_BUS_ADDRESS"), want);
    }
    ::close(sock);
}

TEST_F(Elevated, AnElevatingUserThatCannotBeMadeOutOpensNothing) {
    const std::vector<std::map<std::string, std::string>> cases = {
        {{"SUDO_UID", "abc"}}, {{"SUDO_UID", ""}}, {{"SUDO_UID", "-1"}}, {{"SUDO_UID", "+5"}},
        {{"SUDO_UID", "4294967295"}}, {{"SUDO_UID", "99999999999"}}, {{"SUDO_UID", "3999999999"}},
        {{"SUDO_UID", uid}, {"SUDO_GID", "x"}}, {{"PKEXEC_UID", "nobody"}, {"SUDO_UID", uid}},
    };
    for (const auto& vars : cases) {
        auto env = not_elevated();
        std::string trace;
        for (const auto& [k, v] : vars) {
            env.set(k, v);
            trace += k + "=" + v + " ";
        }
        SCOPED_TRACE(trace);
        StandIn s;
        EXPECT_FALSE(s.opener().open(LINK));
        EXPECT_FALSE(s.ran());
    }
}

TEST_F(Elevated, RootThatElevatedItselfOpensAsRoot) {
    auto env = not_elevated();
    env.set("SUDO_UID", "0").set("SUDO_GID", "0").set("VELMORANT_TEST_MARK", "kept");
    StandIn s;
    ASSERT_TRUE(s.opener().open(LINK));
    EXPECT_EQ(s.seen().at("uid"), "0");
    EXPECT_EQ(s.seen().at("VELMORANT_TEST_MARK"), "kept");
}

}  // namespace
