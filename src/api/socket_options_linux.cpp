/*
 * The Linux socket helpers call setsockopt and socket directly.
 */
#include "api/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace velmorant::api {

// The setsockopt result is ignored, so on failure the system keeps its own count.
void set_keepalive_probes(curl_socket_t socket, int probes) {
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

curl_socket_t open_socket_for_this_process(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace velmorant::api
