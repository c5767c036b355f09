#pragma once
// rtnetlink through libmnl: the socket and the request exchange that the route calls and the
// netsh stand-in share. Linux only.

#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace velmorant::tunnel::netlink {

// A bound NETLINK_ROUTE socket; `s` is null when none could be had (errno says why).
struct Socket {
    mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    Socket() {
        if (s && mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
            mnl_socket_close(s);
            s = nullptr;
        }
    }
    ~Socket() {
        if (s) mnl_socket_close(s);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

// Sends `nlh` as a request and runs `cb` (when given) on each message of the one answer read:
// 0, or the positive errno of the exchange or of the kernel's answer.
inline int exchange(mnl_socket* nl, nlmsghdr* nlh, mnl_cb_t cb = nullptr, void* data = nullptr) {
    nlh->nlmsg_flags |= NLM_F_REQUEST;
    nlh->nlmsg_seq = static_cast<std::uint32_t>(std::time(nullptr));
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return errno;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n < 0) return errno;
    if (mnl_cb_run(buf, static_cast<std::size_t>(n), nlh->nlmsg_seq, mnl_socket_get_portid(nl), cb, data) < 0)
        return errno;
    return 0;
}

// A change that the kernel acknowledges: 0 or the positive errno of its answer.
inline int request(mnl_socket* nl, nlmsghdr* nlh) {
    nlh->nlmsg_flags |= NLM_F_ACK;
    return exchange(nl, nlh);
}

}  // namespace velmorant::tunnel::netlink
