// netsh for Linux: the interface commands of the client, applied to a Linux interface.
//   interface ipv4 set address name=N source=static address=A mask=M store=active
//   interface ipv4 set subinterface N mtu=M store=active
//   interface ipv4 set interface N metric=0 store=active
//   interface ipv4 set dnsservers name=N source=static address=D validate=no
//   interface ipv4 add dnsservers name=N address=D index=I validate=no
// Like netsh, it reports a failure on standard output and ends with exit code 1.
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "tunnel/config.hpp"
#include "tunnel/ip.hpp"
#include "tunnel/netlink_linux.hpp"

// The environment handed unchanged to resolvectl through posix_spawn, so it runs with this
// program's variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velmorant::tunnel;

// Every failure goes through here: the message and a newline go to standard output, not standard
// error, and the 1 becomes the exit code because each caller returns it from run.
int fail(const std::string& message) {
    std::printf("%s\n", message.c_str());
    return 1;
}

// The value of "key=value" when `arg` has that key.
std::optional<std::string> value_of(const std::string& arg, const std::string& key) {
    // Checking only position 0 makes this a prefix test, and the '=' keeps "name" from matching
    // "names=x". For example, value_of("mtu=1420", "mtu") gives "1420", while "mtu=" gives an
    // empty string rather than nullopt.
    if (arg.rfind(key + "=", 0) != 0) return std::nullopt;
    return arg.substr(key.size() + 1);
}

std::string os_error(int code) { return velmorant::platform::os_error_text(static_cast<std::uint32_t>(code)); }

// Sets the MTU and/or brings the link up.
int set_link(mnl_socket* nl, unsigned index, std::optional<std::uint32_t> mtu) {
    // One RTM_NEWLINK message is built. ifi_change masks the flags the kernel may touch, so IFF_UP
    // is set and every other flag is left alone. The MTU attribute is added only when given, so
    // the address path just brings the link up.
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWLINK;
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = static_cast<int>(index);
    ifm->ifi_change = IFF_UP;
    ifm->ifi_flags = IFF_UP;
    if (mtu) mnl_attr_put_u32(nlh, IFLA_MTU, *mtu);
    return netlink::request(nl, nlh);
}

// The IPv4 addresses of an interface, with their prefix lengths.
std::vector<std::pair<Ipv4, std::uint8_t>> ipv4_addresses(mnl_socket* nl, unsigned index) {
    // Ctx travels through mnl_cb_run's void* because the callback lambdas capture nothing, which
    // lets them convert to plain function pointers.
    struct Ctx {
        unsigned index;
        std::vector<std::pair<Ipv4, std::uint8_t>> out;
    } ctx{index, {}};
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETADDR;
    // A dump returns the IPv4 addresses of all interfaces, so the callback filters by index
    // itself.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // mnl_cb_run checks each reply against this sequence number and the socket's port id, so stray
    // messages are rejected.
    nlh->nlmsg_seq = static_cast<unsigned>(std::time(nullptr));
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    // When the request cannot be sent, the result is empty and "set address" then adds its address
    // without deleting any old ones.
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return {};
    const unsigned seq = nlh->nlmsg_seq, portid = mnl_socket_get_portid(nl);
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
        if (n <= 0) break;
        const int rc = mnl_cb_run(
            buf, static_cast<size_t>(n), seq, portid,
            [](const nlmsghdr* h, void* data) -> int {
                auto* c = static_cast<Ctx*>(data);
                const auto* m = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(h));
                // Replies for other interfaces or families are skipped but still count as success,
                // so the dump goes on.
                if (m->ifa_index != c->index || m->ifa_family != AF_INET) return MNL_CB_OK;
                struct One {
                    std::optional<Ipv4> ip;
                } one;
                // Only a 4-byte IFA_LOCAL attribute gives the address; a reply without one adds
                // nothing.
                mnl_attr_parse(
                    h, sizeof(ifaddrmsg),
                    [](const nlattr* a, void* d) -> int {
                        if (mnl_attr_get_type(a) == IFA_LOCAL && mnl_attr_get_payload_len(a) == 4) {
                            Ipv4 ip;
                            std::memcpy(ip.b.data(), mnl_attr_get_payload(a), 4);
                            static_cast<One*>(d)->ip = ip;
                        }
                        return MNL_CB_OK;
                    },
                    &one);
                if (one.ip) c->out.emplace_back(*one.ip, m->ifa_prefixlen);
                return MNL_CB_OK;
            },
            &ctx);
        // MNL_CB_STOP (the end of the dump) and MNL_CB_ERROR both end the loop. Whatever was
        // collected before an error is still returned.
        if (rc <= MNL_CB_STOP) break;
    }
    return ctx.out;
}

// The same message serves deletion and addition, chosen by `type`. On addition NLM_F_REPLACE
// updates an address that is already there instead of failing. IFA_LOCAL and IFA_ADDRESS carry the
// same address.
int change_address(mnl_socket* nl, std::uint16_t type, unsigned index, const Ipv4& ip, std::uint8_t prefix) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    if (type == RTM_NEWADDR) nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = prefix;
    ifa->ifa_index = index;
    mnl_attr_put(nlh, IFA_LOCAL, 4, ip.b.data());
    mnl_attr_put(nlh, IFA_ADDRESS, 4, ip.b.data());
    return netlink::request(nl, nlh);
}

// Counts the leading one bits, then requires the remaining bits to be zero. For v = 0xFFFFFF00, p
// = 24 and v << 24 is 0, so the result is 24. For v = 0xFF00FF00, p = 8 and v << 8 is nonzero, so
// the mask is refused. The p < 32 guard avoids a shift by 32 when every bit is set.
std::optional<std::uint8_t> mask_prefix(const std::string& text) {
    const auto m = parse_ipv4(text);
    if (!m) return std::nullopt;
    const std::uint32_t v = m->value();
    std::uint8_t p = 0;
    while (p < 32 && (v & (0x80000000u >> p))) ++p;
    if (p < 32 && (v << p) != 0) return std::nullopt;  // not contiguous
    return p;
}

// Runs resolvectl (the one beside this program when there is one) and returns its output.
std::optional<std::string> resolvectl(std::vector<std::string> args, int* exit_code) {
    // When /proc/self/exe cannot be read, ec is set and the fixed /usr/bin path is used instead of
    // a bare relative name.
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    fs::path program = self.parent_path() / "resolvectl";
    if (ec || !fs::exists(program)) program = "/usr/bin/resolvectl";
    std::string prog = program.string();
    // argv[0] is the full path. `args` is taken by value so that data() yields the mutable char*
    // that posix_spawn expects.
    std::vector<char*> argv{prog.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    // Both pipe ends are close-on-exec; the dup2 onto descriptor 1 gives the child a copy without
    // that flag, so only its standard output is connected. Standard error is inherited unchanged.
    if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid;
    const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the read loop below would never see end-of-file.
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        // posix_spawn returns its error instead of setting errno; set_dns reads errno to report
        // it.
        errno = rc;
        return std::nullopt;
    }
    std::string out;
    char buf[1024];
    // Reads to end-of-file and retries when interrupted; any other read error keeps the output
    // gathered so far.
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    // A child killed by a signal counts as exit code 1.
    int status = 0;
    waitpid(pid, &status, 0);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return out;
}

// `resolvectl dns NAME S...` replaces the link's whole server list. A spawn failure reports the
// errno text; a nonzero exit reports resolvectl's standard output.
int set_dns(const std::string& name, std::vector<std::string> servers) {
    std::vector<std::string> args{"dns", name};
    args.insert(args.end(), servers.begin(), servers.end());
    int code = 0;
    const auto out = resolvectl(args, &code);
    if (!out) return fail("resolvectl: " + os_error(errno));
    if (code != 0) return fail("resolvectl: " + *out);
    return 0;
}

std::vector<std::string> current_dns(const std::string& name) {
    int code = 0;
    const auto out = resolvectl({"dns", name}, &code);
    std::vector<std::string> list;
    if (!out || code != 0) return list;
    // "Link 5 (name): a b c"
    const size_t colon = out->find("): ");
    if (colon == std::string::npos) return list;
    std::string rest = out->substr(colon + 3);
    size_t i = 0;
    while (i < rest.size()) {
        // Consecutive separators produce empty words, which are dropped.
        const size_t e = rest.find_first_of(" \n", i);
        const std::string word = rest.substr(i, e == std::string::npos ? std::string::npos : e - i);
        if (!word.empty()) list.push_back(word);
        if (e == std::string::npos) break;
        i = e + 1;
    }
    return list;
}

// Arguments are matched by position and exact count, so each form must arrive in the order listed
// at the top of the file.
int run(const std::vector<std::string>& a) {
    const auto usage = [] { return fail("The following command was not found: the arguments are not a known form."); };
    if (a.size() < 4 || a[0] != "interface" || a[1] != "ipv4") return usage();
    // Only the address and subinterface forms use the socket, and only they check whether it
    // opened.
    netlink::Socket nl;
    const auto interface_index = [](const std::string& name) -> std::optional<unsigned> {
        const unsigned i = if_nametoindex(name.c_str());
        if (i == 0) return std::nullopt;
        return i;
    };
    const auto no_interface = [] { return fail("The filename, directory name, or volume label syntax is incorrect."); };

    if (a[2] == "set" && a[3] == "address" && a.size() == 9) {
        const auto name = value_of(a[4], "name"), addr = value_of(a[6], "address"), mask = value_of(a[7], "mask");
        if (!name || a[5] != "source=static" || !addr || !mask || a[8] != "store=active") return usage();
        const auto ip = parse_ipv4(*addr);
        const auto prefix = mask_prefix(*mask);
        if (!ip || !prefix) return fail("The parameter is incorrect.");
        const auto index = interface_index(*name);
        if (!index) return no_interface();
        if (!nl.s) return fail("netlink: " + os_error(errno));
        // A static address replaces every IPv4 address the interface had.
        for (const auto& [old, len] : ipv4_addresses(nl.s, *index))
            if (!(old == *ip && len == *prefix)) change_address(nl.s, RTM_DELADDR, *index, old, len);
        // Errors from the deletions above are ignored. An old address equal to the new one is not
        // deleted, so this add replaces it in place.
        if (int rc = change_address(nl.s, RTM_NEWADDR, *index, *ip, *prefix); rc != 0) return fail(os_error(rc));
        // A Windows adapter is up once its daemon runs; a Linux tunnel device starts down.
        if (int rc = set_link(nl.s, *index, std::nullopt); rc != 0) return fail(os_error(rc));
        return 0;
    }
    // Here the interface is a bare name, not name=N. The MTU's range is left to the kernel, whose
    // error is reported.
    if (a[2] == "set" && a[3] == "subinterface" && a.size() == 7) {
        const auto mtu = value_of(a[5], "mtu");
        if (!mtu || a[6] != "store=active") return usage();
        const auto value = parse_u32(*mtu);
        if (!value) return fail("The parameter is incorrect.");
        const auto index = interface_index(a[4]);
        if (!index) return no_interface();
        if (!nl.s) return fail("netlink: " + os_error(errno));
        if (int rc = set_link(nl.s, *index, *value); rc != 0) return fail(os_error(rc));
        return 0;
    }
    // The metric is validated and then discarded.
    if (a[2] == "set" && a[3] == "interface" && a.size() == 7) {
        const auto metric = value_of(a[5], "metric");
        if (!metric || !parse_u32(*metric) || a[6] != "store=active") return usage();
        // Linux has no interface metric; the interface must exist.
        if (!interface_index(a[4])) return no_interface();
        return 0;
    }
    if (a[2] == "set" && a[3] == "dnsservers" && a.size() == 8) {
        const auto name = value_of(a[4], "name"), addr = value_of(a[6], "address");
        if (!name || a[5] != "source=static" || !addr || a[7] != "validate=no") return usage();
        if (!parse_ip(*addr)) return fail("The parameter is incorrect.");
        if (!interface_index(*name)) return no_interface();
        return set_dns(*name, {*addr});
    }
    // The index is 1-based and is clamped to the end of the list. For the list [a, b], index=1
    // gives [new, a, b] and index=9 gives [a, b, new]. An address already in the list is inserted
    // again.
    if (a[2] == "add" && a[3] == "dnsservers" && a.size() == 8) {
        const auto name = value_of(a[4], "name"), addr = value_of(a[5], "address"), idx = value_of(a[6], "index");
        if (!name || !addr || !idx || a[7] != "validate=no") return usage();
        const auto position = parse_u32(*idx);
        if (!parse_ip(*addr) || !position || *position == 0) return fail("The parameter is incorrect.");
        if (!interface_index(*name)) return no_interface();
        auto list = current_dns(*name);
        const size_t at = std::min<size_t>(*position - 1, list.size());
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), *addr);
        return set_dns(*name, list);
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is dropped, so a[0] is the first command word.
    std::vector<std::string> args(argv + 1, argv + argc);
    const int rc = run(args);
    std::fflush(stdout);
    return rc;
}
