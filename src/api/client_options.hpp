#pragma once
// Building a client with settings of one's own (tests, benchmarks); the program itself uses
// new_api_client().

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "api/api.hpp"
#include "api/proxy.hpp"
#include "api/transport.hpp"

namespace velmorant::api {

struct ClientOptions {
    std::string base_url = std::string(API_BASE);
    std::optional<std::string> ca_pem;  // trusted authorities as PEM; nullopt: the built-in set
    // Trust the system's authorities instead (the Windows certificate store, the system's own
    // bundle elsewhere); ca_pem is then not used. The updater's trust; the service client keeps
    // its own set.
    bool system_roots = false;
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
    std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
    std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;  // an idle connection is closed after this
    ProxySettings proxy;                   // default: none; new_api_client takes the system's
    std::shared_ptr<Transport> transport;  // null: the platform's own HTTPS transport
};

// Builds a client; the error text says why it could not be built.
tl::expected<ApiClient, std::string> make_api_client(ClientOptions options);

// The platform's HTTPS transport for these options (client_<os>.cpp).
tl::expected<std::shared_ptr<Transport>, std::string> make_platform_transport(const ClientOptions& options);

// The trusted authorities built into the program, as PEM.
std::string_view builtin_ca_pem();

}  // namespace velmorant::api
