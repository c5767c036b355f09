#pragma once
// The one HTTPS client of the service and the requests the program makes to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "build_settings.hpp"

namespace velmorant::api {

using nlohmann::json;

// The fixed settings of the client.
inline const std::string USER_AGENT = std::string(PRODUCT_NAME) + " desktop " + std::string(VERSION);
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{10};   // lookup, TCP connect and TLS handshake
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{25};   // one whole request, redirects included
inline constexpr std::chrono::seconds IDLE_TIMEOUT{90};      // an idle connection is closed after this
inline constexpr std::chrono::seconds KEEPALIVE_IDLE{15};    // first TCP keep-alive probe after this
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{15};
inline constexpr int KEEPALIVE_PROBES = 3;
inline constexpr int MAX_REDIRECTS = 10;
// The most bytes of an answer's body that a request takes in; past it the answer counts as one
// whose body broke off. Far above the largest answer of the service (a list of 20,000 servers).
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{64} << 20;

// What a server list can be. Every realistic list passes whole (20,000 servers are about
// 4.5 MB); past any bound the answer is unreadable, so that what one list costs stays in
// proportion to what lists are. Its answer's body takes at most this many bytes,
inline constexpr std::size_t MAX_SERVER_LIST_BYTES = std::size_t{8} << 20;
// it holds at most this many entries,
inline constexpr std::size_t MAX_SERVERS = 50'000;
// and the arrays and objects of an entry nest at most this many levels below the list (an entry
// that is an object is one level below it).
inline constexpr std::size_t MAX_SERVER_NESTING = 8;

// A failed service request: the text shown to the user unchanged, and the HTTP status
// (0 when no HTTP answer arrived or a success answer could not be read as JSON).
struct ApiError {
    std::string message;
    std::uint16_t status = 0;
    bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = tl::expected<T, ApiError>;

// Handle of the client and its connection pool; copies share the client, and it may be used
// from any number of threads at once.
class ApiClient {
public:
    struct Impl;
    explicit ApiClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// Builds the client of the run with the system's proxy settings; ends the process with
// "http..." when it cannot be built. (The Windows build has no HTTPS transport yet: there every
// request fails as one that got no answer.)
ApiClient new_api_client();

// One request to API_BASE + path. A stop requested on `stop` abandons the transfer. An answer's
// body past `max_body` bytes counts as one that broke off.
ApiResult<std::string> api_request(const ApiClient& client, std::string_view method, const std::string& path,
                                   const std::optional<std::string>& token, const std::optional<json>& body,
                                   std::stop_token stop = {}, std::size_t max_body = MAX_ANSWER_BYTES);

}  // namespace velmorant::api

namespace velmorant::api {

// GET `path` without a body; the answer read as one JSON value ("Странный ответ сервера",
// status 0, when it cannot be read, an empty answer included).
ApiResult<json> api_get_json(const ApiClient& client, const std::string& path,
                             const std::optional<std::string>& token, std::stop_token stop = {});
// POST `path` with `body`; the answer read as api_get_json reads it.
ApiResult<json> api_post_json(const ApiClient& client, const std::string& path,
                              const std::optional<std::string>& token, const json& body, std::stop_token stop = {});

// The tunnel configuration of device `dev` for routing mode `mode`, exactly as sent.
ApiResult<std::string> fetch_conf(const ApiClient& client, const std::string& token, std::int64_t dev,
                                  const std::string& mode, std::stop_token stop = {});

// The service's endpoints, one operation each. Those that take `token` send it as the sign-in.
ApiResult<json> api_auth_start(const ApiClient& client, const std::string& device_name, std::stop_token stop = {});
ApiResult<json> api_auth_status(const ApiClient& client, const std::string& code, std::stop_token stop = {});
ApiResult<json> api_login(const ApiClient& client, const std::string& device_name, const std::string& email,
                          const std::string& password, std::stop_token stop = {});
// Success and failure are both ignored by the caller, so nothing is returned.
void api_logout(const ApiClient& client, const std::string& token, std::stop_token stop = {});
ApiResult<json> api_me(const ApiClient& client, const std::string& token, std::stop_token stop = {});
// The server list as api_get_json reads it, and unreadable ("Странный ответ сервера", status 0)
// past MAX_SERVER_LIST_BYTES, MAX_SERVERS or MAX_SERVER_NESTING.
ApiResult<json> api_servers(const ApiClient& client, const std::string& token, std::stop_token stop = {});
ApiResult<json> api_devices(const ApiClient& client, const std::string& token, std::stop_token stop = {});
ApiResult<json> api_payments(const ApiClient& client, const std::string& token, std::stop_token stop = {});
ApiResult<json> api_register_device(const ApiClient& client, const std::string& token, const std::string& install_id,
                                    const std::string& name, std::stop_token stop = {});
ApiResult<json> api_set_server(const ApiClient& client, const std::string& token, std::int64_t dev,
                               std::int64_t server_id, std::stop_token stop = {});
ApiResult<json> api_rename_device(const ApiClient& client, const std::string& token, std::int64_t dev,
                                  const std::string& name, std::stop_token stop = {});
ApiResult<json> api_reset_device(const ApiClient& client, const std::string& token, std::int64_t dev,
                                 std::stop_token stop = {});
ApiResult<json> api_topup(const ApiClient& client, const std::string& token, std::int64_t amount_rub,
                          std::stop_token stop = {});
ApiResult<json> api_topup_status(const ApiClient& client, const std::string& token, const std::string& id,
                                 std::stop_token stop = {});
ApiResult<json> api_link_code(const ApiClient& client, const std::string& token, std::stop_token stop = {});

}  // namespace velmorant::api
