// The Linux stand-ins: the daemon's unix socket, its log, netsh runs with posix_spawn, rtnetlink
// and if_nametoindex.
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/fd_linux.hpp"
#include "platform/platform.hpp"
#include "tunnel/config.hpp"
#include "tunnel/netlink_linux.hpp"
#include "tunnel/os_linux.hpp"
#include "tunnel/tunnel_os.hpp"

namespace velmorant::tunnel::os {
namespace {

std::mutex location_m;
std::string location = "/var/run/amneziawg";

using platform::Fd;

// A descriptor that becomes readable once `stop` is requested, to poll beside the one waited on.
class StopWake {
public:
    explicit StopWake(std::stop_token stop)
        : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_stop_(std::move(stop), [this] {
              const std::uint64_t one = 1;
              (void)!::write(fd_.fd, &one, sizeof one);
          }) {}
    int fd() const { return fd_.fd; }

private:
    Fd fd_;
    // Declared last: it is unregistered, and a call under way finished, before the descriptor closes.
    std::stop_callback<std::function<void()>> on_stop_;
};

}  // namespace

OsError last_error() { return error_of(errno); }

OsError cancelled_error() { return error_of(ECANCELED); }

// ---- control endpoint

struct Pipe::Impl {
    Fd fd;  // non-blocking: every wait goes through wait_ready
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::unique_ptr<StopWake> wake;

    // Waits until the socket is ready for `events`; ETIMEDOUT once the deadline has passed,
    // ECANCELED once the stop was requested.
    tl::expected<void, OsError> wait_ready(short events) const {
        for (;;) {
            int timeout = -1;
            if (deadline) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
                if (left <= 0) return tl::unexpected(error_of(ETIMEDOUT));
                timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
            }
            pollfd p[2] = {{fd.fd, events, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
            const int r = ::poll(p, 2, timeout);
            if (r > 0 && p[1].revents != 0) return tl::unexpected(cancelled_error());
            // Readiness, an error or a hang-up: the next read or write tells which.
            if (r > 0) return {};
            if (r < 0 && errno != EINTR) return tl::unexpected(last_error());
        }
    }
};
Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&&) noexcept = default;
Pipe::~Pipe() = default;

void Pipe::set_deadline(std::chrono::steady_clock::time_point deadline) { impl_->deadline = deadline; }

void Pipe::set_stop(std::stop_token stop) { impl_->wake = std::make_unique<StopWake>(std::move(stop)); }

tl::expected<void, OsError> Pipe::write_all(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(impl_->fd.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto ready = impl_->wait_ready(POLLOUT); !ready) return ready;
                continue;
            }
            return tl::unexpected(last_error());
        }
        if (n == 0) return tl::unexpected(OsError{0, "failed to write whole buffer"});
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

tl::expected<std::size_t, OsError> Pipe::read(char* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = ::read(impl_->fd.fd, buf, len);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto ready = impl_->wait_ready(POLLIN); !ready) return tl::unexpected(ready.error());
            continue;
        }
        // The other end went away: the end of the stream, as a broken pipe is on Windows.
        if (errno == ECONNRESET || errno == EPIPE) return 0;
        return tl::unexpected(last_error());
    }
}

void set_control_location(std::string where) {
    std::lock_guard lock(location_m);
    location = std::move(where);
}

std::string control_path(std::string_view name) {
    std::lock_guard lock(location_m);
    return location + "/" + std::string(name) + ".sock";
}

std::optional<ControlFile> note_control_file(std::string_view name) {
    ControlFile f{control_path(name)};
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    return f;
}

void remove_control_file(const ControlFile& f) {
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    if (st.st_dev != f.device || st.st_ino != f.inode) return;
    ::unlink(f.path.c_str());
}

tl::expected<Pipe, OsError> open_control(std::string_view name) {
    const std::string path = control_path(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return tl::unexpected(error_of(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so that a full listen queue reports EAGAIN (busy) instead of waiting, and
    // so that every later wait can be bounded.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0) return tl::unexpected(last_error());
    if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return tl::unexpected(last_error());
    auto impl = std::make_unique<Pipe::Impl>();
    impl->fd = std::move(fd);
    return Pipe(std::move(impl));
}

bool is_busy(const OsError& e) { return e.code == EAGAIN; }

// ---- files

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

tl::expected<File, OsError> create_log(const fs::path& path) {
    // The folder belongs to the user and this program runs as root: a link planted at that name
    // must not make it truncate another file, and a FIFO must not hold the open. So: no link
    // followed, no wait, and the file checked before it is emptied.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.fd < 0) return tl::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return tl::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return tl::unexpected(error_of(EINVAL));
    if (st.st_nlink != 1) return tl::unexpected(error_of(EMLINK));
    const int flags = ::fcntl(fd.fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd.fd, 0) != 0 ||
        ::fchmod(fd.fd, 0600) != 0)
        return tl::unexpected(last_error());
    auto impl = std::make_unique<File::Impl>();
    impl->fd = std::move(fd);
    return File(std::move(impl));
}

tl::expected<File, OsError> duplicate(File& f) {
    Fd fd(::fcntl(f.impl().fd.fd, F_DUPFD_CLOEXEC, 0));
    if (fd.fd < 0) return tl::unexpected(last_error());
    auto impl = std::make_unique<File::Impl>();
    impl->fd = std::move(fd);
    return File(std::move(impl));
}

bool is_in_use(const OsError&) { return false; }

std::string daemon_file_name() { return "amneziawg-go"; }

// ---- processes

namespace {

// Spawns a program (not a daemon) with standard input from the null device and the two output
// descriptors and nothing else of this process, in a process group of its own, so that ending it
// ends whatever it started.
tl::expected<pid_t, OsError> spawn_program(const fs::path& program, std::vector<std::string> args, int out, int err) {
    const ExecArgs exec(program, std::move(args));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    // A descriptor of the program without close-on-exec (a library's socket, say) stays behind.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty mask, whatever this process set.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exec.prog.c_str(), &fa, &attr, exec.argv.data(), exec.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return tl::unexpected(error_of(rc));
    return pid;
}

}  // namespace

void copy_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, ec);
}

void enable_privileges() {}

fs::path netsh_path(const fs::path& exe_dir) { return exe_dir / "netsh"; }

tl::expected<ProgramRun, OsError> run_program(const fs::path& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit, std::stop_token stop) {
    int out_p[2], err_p[2];
    if (::pipe2(out_p, O_CLOEXEC) != 0) return tl::unexpected(last_error());
    Fd out_r(out_p[0]), out_w(out_p[1]);
    if (::pipe2(err_p, O_CLOEXEC) != 0) return tl::unexpected(last_error());
    Fd err_r(err_p[0]), err_w(err_p[1]);
    const StopWake wake(std::move(stop));
    auto pid = spawn_program(program, args, out_w.fd, err_w.fd);
    if (!pid) return tl::unexpected(pid.error());
    out_w = Fd();
    err_w = Fd();

    // The program's end is waited for under the same limit and stop as its output: it may close
    // its output and go on. Without a process descriptor (an old kernel) the end of the output
    // stands for it.
    const Fd ended_fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    ProgramRun run;
    std::optional<OsError> read_error;
    pollfd fds[4] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}, {ended_fd.fd, POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (open_count > 0 || fds[3].fd >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fds[2].revents != 0) {
            read_error = left.count() <= 0 ? error_of(ETIMEDOUT) : cancelled_error();
            break;
        }
        if (::poll(fds, 4, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX))) < 0) {
            if (errno == EINTR) continue;
            read_error = last_error();
            break;
        }
        if (fds[3].revents != 0) fds[3].fd = -1;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) read_error = last_error();
            if (n <= 0) {
                fds[i].fd = -1;
                --open_count;
            } else if (i == 0) {
                run.out.append(buf, static_cast<std::size_t>(n));
            }
        }
        if (read_error) break;
    }
    // Whatever cut the run short, the program and what it started go, so the wait below is short.
    if (read_error) ::kill(-*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return tl::unexpected(last_error());
    }
    if (read_error) return tl::unexpected(*read_error);
    run.exit_code = code_of(status);
    return run;
}

// ---- routes

struct RouteRow::Impl {
    int family = AF_INET;
    std::uint8_t dst[16]{};
    std::uint8_t prefix = 0;
    std::uint32_t ifindex = 0;
    // Bytes rather than bools, as rows are also read back from bytes kept outside the program.
    std::uint8_t has_gateway = 0;
    std::uint8_t gateway[16]{};
    std::uint8_t own_only = 0;  // deleted only if it carries the program's own protocol
};
RouteRow::RouteRow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RouteRow::RouteRow(RouteRow&&) noexcept = default;
RouteRow& RouteRow::operator=(RouteRow&&) noexcept = default;
RouteRow::~RouteRow() = default;

namespace {

// The protocol that marks the program's routes as its own, so that they can be told from those of
// anyone else (a number that iproute2's table leaves unassigned).
constexpr unsigned char ROUTE_PROTOCOL = 118;

std::size_t addr_len(int family) { return family == AF_INET ? 4 : 16; }

void put_addr(const IpAddr& a, int& family, std::uint8_t* out) {
    if (const auto* v4 = std::get_if<Ipv4>(&a)) {
        family = AF_INET;
        std::memcpy(out, v4->b.data(), 4);
    } else {
        family = AF_INET6;
        std::memcpy(out, std::get<Ipv6>(a).b.data(), 16);
    }
}

bool is_zero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Sends one route request and returns 0 or the positive errno of the kernel's answer.
int route_request(std::uint16_t type, std::uint16_t flags, const RouteRow::Impl& r) {
    netlink::Socket nl;
    if (!nl.s) return errno ? errno : EIO;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(r.family);
    rtm->rtm_dst_len = r.prefix;
    rtm->rtm_table = RT_TABLE_MAIN;
    if (type == RTM_DELROUTE) {
        // A route of that destination, interface and gateway, whoever made it unless the row
        // asks for the program's own; the kernel compares the protocol when one is given.
        rtm->rtm_scope = RT_SCOPE_NOWHERE;
        if (r.own_only) rtm->rtm_protocol = ROUTE_PROTOCOL;
    } else {
        rtm->rtm_protocol = ROUTE_PROTOCOL;
        rtm->rtm_scope = r.has_gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        rtm->rtm_type = RTN_UNICAST;
    }
    mnl_attr_put(nlh, RTA_DST, addr_len(r.family), r.dst);
    mnl_attr_put_u32(nlh, RTA_OIF, r.ifindex);
    if (r.has_gateway) mnl_attr_put(nlh, RTA_GATEWAY, addr_len(r.family), r.gateway);
    return netlink::request(nl.s, nlh);
}

}  // namespace

RouteAdd create_route(InterfaceId ifc, const IpAddr& dest, std::uint8_t prefix, const IpAddr& next_hop) {
    auto impl = std::make_unique<RouteRow::Impl>();
    put_addr(dest, impl->family, impl->dst);
    int hop_family = AF_INET;
    put_addr(next_hop, hop_family, impl->gateway);
    impl->has_gateway = !is_zero(impl->gateway, addr_len(hop_family));
    impl->prefix = prefix;
    impl->ifindex = static_cast<std::uint32_t>(ifc.value);
    const int rc = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, *impl);
    const std::uint32_t code = rc == 0 ? 0 : rc == EEXIST ? ROUTE_ALREADY_EXISTS : static_cast<std::uint32_t>(rc);
    return RouteAdd{code, RouteRow(std::move(impl))};
}

void delete_route(RouteRow& row) { (void)route_request(RTM_DELROUTE, 0, row.impl()); }

std::string route_bytes(RouteRow& row) {
    return std::string(reinterpret_cast<const char*>(&row.impl()), sizeof(RouteRow::Impl));
}

std::optional<RouteRow> route_from_bytes(std::string_view bytes) {
    auto impl = std::make_unique<RouteRow::Impl>();
    if (bytes.size() != sizeof *impl) return std::nullopt;
    std::memcpy(static_cast<void*>(impl.get()), bytes.data(), sizeof *impl);
    if ((impl->family != AF_INET && impl->family != AF_INET6) || impl->prefix != 8 * addr_len(impl->family))
        return std::nullopt;
    impl->own_only = true;
    return RouteRow(std::move(impl));
}

tl::expected<BestRoute, std::uint32_t> best_route(const Ipv4& dest) {
    netlink::Socket nl;
    if (!nl.s) return tl::unexpected(static_cast<std::uint32_t>(errno));
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = 32;
    mnl_attr_put(nlh, RTA_DST, 4, dest.b.data());
    struct Found {
        std::uint32_t oif = 0;
        Ipv4 gateway;
    } found;
    const auto on_msg = [](const nlmsghdr* h, void* data) -> int {
        auto* f = static_cast<Found*>(data);
        const auto on_attr = [](const nlattr* a, void* d) -> int {
            auto* f2 = static_cast<Found*>(d);
            if (mnl_attr_get_type(a) == RTA_OIF && mnl_attr_validate(a, MNL_TYPE_U32) >= 0)
                f2->oif = mnl_attr_get_u32(a);
            if (mnl_attr_get_type(a) == RTA_GATEWAY && mnl_attr_get_payload_len(a) == 4)
                std::memcpy(f2->gateway.b.data(), mnl_attr_get_payload(a), 4);
            return MNL_CB_OK;
        };
        mnl_attr_parse(h, sizeof(rtmsg), on_attr, f);
        return MNL_CB_OK;
    };
    if (const int rc = netlink::exchange(nl.s, nlh, on_msg, &found); rc != 0)
        return tl::unexpected(static_cast<std::uint32_t>(rc));
    if (found.oif == 0) return tl::unexpected(static_cast<std::uint32_t>(ENETUNREACH));
    return BestRoute{InterfaceId{found.oif}, IpAddr(found.gateway)};
}

std::optional<InterfaceId> interface_by_name(std::string_view name) {
    const unsigned idx = if_nametoindex(std::string(name).c_str());
    if (idx == 0) return std::nullopt;
    return InterfaceId{idx};
}

}  // namespace velmorant::tunnel::os

namespace velmorant::tunnel {

Resolver system_resolver() {
    return [](const std::string& host, std::uint16_t port) -> tl::expected<std::vector<SocketAddr>, std::string> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0) return tl::unexpected(std::string(gai_strerror(rc)));
        std::vector<SocketAddr> out;
        for (addrinfo* a = res; a; a = a->ai_next) {
            if (a->ai_family == AF_INET) {
                Ipv4 ip;
                std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
                out.push_back({ip, port});
            } else if (a->ai_family == AF_INET6) {
                Ipv6 ip;
                std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
                out.push_back({ip, port});
            }
        }
        freeaddrinfo(res);
        return out;
    };
}

}  // namespace velmorant::tunnel
