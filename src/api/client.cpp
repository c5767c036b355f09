/*
 * Builds the state every copy of an ApiClient handle shares: make_api_client adds the platform
 * transport when the options bring none, and moves the rest into one Impl. The idle time-out and
 * the trust settings reach only that transport, not the Impl.
 */
#include "api/client_impl.hpp"
#include "api/client_options.hpp"
#include "util/fatal.hpp"

namespace velmorant::api {

tl::expected<ApiClient, std::string> make_api_client(ClientOptions options) {
    if (!options.transport) {
        auto transport = make_platform_transport(options);
        if (!transport) return tl::unexpected(transport.error());
        options.transport = std::move(*transport);
    }
    auto impl = std::make_shared<ApiClient::Impl>(ApiClient::Impl{std::move(options.base_url), options.connect_timeout,
                                                                  options.request_timeout, std::move(options.proxy),
                                                                  std::move(options.transport)});
    return ApiClient(std::move(impl));
}

ApiClient new_api_client() {
    ClientOptions options;
    // Only the proxy differs from the defaults; base URL, built-in authorities and time limits
    // stay as ClientOptions sets them.
    options.proxy = ProxySettings::system();
    auto client = make_api_client(std::move(options));
    if (!client) util::fatal("http: " + client.error());
    return std::move(*client);
}

}  // namespace velmorant::api
