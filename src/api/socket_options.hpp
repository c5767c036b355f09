#pragma once
// Socket options that libcurl leaves to its caller (socket_options_<os>.cpp).

#include <curl/curl.h>

namespace velmorant::api {

// Drops a connection after `probes` unanswered TCP keep-alive probes. Best effort: a system
// that cannot set it keeps its own count.
void set_keepalive_probes(curl_socket_t socket, int probes);

// A new socket of `family`, `type` and `protocol` that no child process takes along: on Linux
// made close-on-exec in the one call, on Windows not inheritable. CURL_SOCKET_BAD on failure.
curl_socket_t open_socket_for_this_process(int family, int type, int protocol);

}  // namespace velmorant::api
