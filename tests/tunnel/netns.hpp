#pragma once
// Two network namespaces made for one test, a client and a server joined by a veth pair; the
// calling thread works inside the client until the end. Needs root. Tests that use these are
// serialised through a lock file, as the daemons' socket folder is shared between namespaces.

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace velmorant::testing {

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
        lock_fd_ = ::open("/tmp/velmorant-netns-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
        const std::string id = std::to_string(getpid());
        client = "vc" + id;
        server = "vs" + id;
        client_if = "vc" + id;
        server_if = "vs" + id;
        ok_ = sh("ip netns add " + client) == 0 && sh("ip netns add " + server) == 0 &&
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
        if (lock_fd_ >= 0) ::close(lock_fd_);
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
    int lock_fd_ = -1;
};

}  // namespace velmorant::testing
