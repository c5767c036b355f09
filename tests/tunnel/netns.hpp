#pragma once
// Two network namespaces made for one test, a client and a server joined by a veth pair; the
// calling thread works inside the client until the end. Needs root.
// A test program that includes this runs in a mount namespace of its own, set up before main,
// whose daemon socket folders are empty and seen by this process and its children alone: its
// daemons never meet those of another run on this machine, nor the program's own machine-wide
// ones.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace velmorant::testing {

// The folders where the tunnel daemons put their control sockets.
inline const char* const CONTROL_FOLDERS[] = {"/var/run/wireguard", "/var/run/amneziawg"};

// Moves this process into a mount namespace of its own, where each control folder is a new
// empty tmpfs. Must run while the process has one thread. Returns why it failed, or "".
inline std::string make_control_folders_private() {
    const auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
    // Nothing mounted here reaches the machine's own mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount --make-rprivate /");
    for (const char* dir : CONTROL_FOLDERS) {
        if (::mkdir(dir, 0755) != 0 && errno != EEXIST) return failed(std::string("mkdir ") + dir);
        if (::mount("velmorant-test", dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
            return failed(std::string("mount ") + dir);
    }
    return "";
}

// Why this process has no control folders of its own, or "" when it has them.
inline const std::string CONTROL_FOLDERS_ERROR = make_control_folders_private();

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string sh_out(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

class NetnsPair {
public:
    NetnsPair() {
        if (!CONTROL_FOLDERS_ERROR.empty())
            std::fprintf(stderr, "no control folders of this test's own: %s\n", CONTROL_FOLDERS_ERROR.c_str());
        const std::string id = std::to_string(getpid());
        client = "vc" + id;
        server = "vs" + id;
        client_if = "vc" + id;
        server_if = "vs" + id;
        ok_ = CONTROL_FOLDERS_ERROR.empty() && sh("ip netns add " + client) == 0 && sh("ip netns add " + server) == 0 &&
              sh("ip -n " + client + " link add " + client_if + " type veth peer name " + server_if + " netns " +
                 server) == 0 &&
              sh("ip -n " + client + " addr add 10.99.0.2/24 dev " + client_if) == 0 &&
              sh("ip -n " + server + " addr add 10.99.0.1/24 dev " + server_if) == 0 &&
              sh("ip -n " + client + " link set lo up && ip -n " + client + " link set " + client_if + " up") == 0 &&
              sh("ip -n " + server + " link set lo up && ip -n " + server + " link set " + server_if + " up") == 0;
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/var/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = ok_ && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~NetnsPair() {
        if (original_ >= 0) {
            setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        for (const std::string& ns : {client, server}) {
            for (const std::string& pid : pids(ns)) sh("kill -9 " + pid + " 2>/dev/null");
            sh("ip -n " + ns + " link del velmorant 2>/dev/null");
            sh("ip netns del " + ns + " 2>/dev/null");
        }
    }
    bool ok() const { return ok_; }

    // The tunnel daemons inside `ns`: the processes whose command line names the tunnel.
    std::vector<std::string> pids(const std::string& ns) const {
        std::vector<std::string> out;
        std::istringstream in(sh_out("ip netns pids " + ns + " 2>/dev/null"));
        for (std::string p; in >> p;) {
            if (p == std::to_string(getpid())) continue;
            std::string cmdline = sh_out("tr '\\0' ' ' < /proc/" + p + "/cmdline 2>/dev/null");
            if (cmdline.find("velmorant") != std::string::npos || cmdline.find("vsrv") != std::string::npos)
                out.push_back(p);
        }
        return out;
    }
    std::string routes() const { return sh_out("ip route show"); }
    std::string routes6() const { return sh_out("ip -6 route show"); }

    std::string client, server, client_if, server_if;

private:
    bool ok_ = false;
    int original_ = -1;
};

}  // namespace velmorant::testing
