#include "api/socket_options.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace velmorant::api {

void set_keepalive_probes(curl_socket_t socket, int probes) {
    // TCP_KEEPCNT of the Windows SDK (Windows 10 1703 and later); MinGW's headers lack it.
    constexpr int KEEPCNT = 16;
    ::setsockopt(socket, IPPROTO_TCP, KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
}

curl_socket_t open_socket_for_this_process(int family, int type, int protocol) {
    // Overlapped, as the sockets that socket() makes are.
    return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace velmorant::api
