#pragma once
// Socket options that libcurl leaves to its caller (socket_options_<os>.cpp).

#include <curl/curl.h>

namespace velmorant::api {

// Drops a connection after `probes` unanswered TCP keep-alive probes. Best effort: a system
// that cannot set it keeps its own count.
void set_keepalive_probes(curl_socket_t socket, int probes);

}  // namespace velmorant::api
