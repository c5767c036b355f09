// One operation per endpoint of the service.
#include "api/answer.hpp"
#include "util/utf8.hpp"

namespace velmorant::api {
namespace {

// Passed by the endpoints called before sign-in (auth start and status, login), which take no
// token.
const std::optional<std::string> NO_TOKEN;

// A text as one path segment. "." and ".." are dot-segments that URL handling anywhere on the
// way may resolve against the path before them, so they are escaped in full as well.
std::string segment(std::string_view text) {
    // Only the exact texts "." and ".." are special. A code of ".." would otherwise give
    // "/api/v1/app/auth/..", which such resolving could turn into "/api/v1/app/"; escaped, it
    // stays "/api/v1/app/auth/%2E%2E". Texts such as "..." go through percent_encode.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return percent_encode(text);
}

// Device ids go in as decimal digits, which need no escaping: dev 42 gives "/api/v1/devices/42".
std::string device_path(std::int64_t dev) { return "/api/v1/devices/" + std::to_string(dev); }

// A failed request passes its error through unchanged, HTTP status included; only the text of a
// success is read as JSON, with read_json_answer's default limits.
ApiResult<json> read_result(ApiResult<std::string> text) {
    if (!text) return tl::unexpected(std::move(text.error()));
    return read_json_answer(*text);
}

}  // namespace

ApiResult<json> api_get_json(const ApiClient& client, const std::string& path, const std::optional<std::string>& token,
                             std::stop_token stop) {
    return read_result(api_request(client, "GET", path, token, std::nullopt, std::move(stop)));
}

ApiResult<json> api_post_json(const ApiClient& client, const std::string& path, const std::optional<std::string>& token,
                              const json& body, std::stop_token stop) {
    return read_result(api_request(client, "POST", path, token, body, std::move(stop)));
}

ApiResult<std::string> fetch_conf(const ApiClient& client, const std::string& token, std::int64_t dev,
                                  const std::string& mode, std::stop_token stop) {
    // The configuration comes back as raw text and is never parsed. The mode is escaped as a query
    // value, so dev 7 with mode "all" asks for "/api/v1/devices/7/conf?mode=all".
    return api_request(client, "GET", device_path(dev) + "/conf?mode=" + percent_encode(mode), token, std::nullopt,
                       std::move(stop));
}

ApiResult<json> api_auth_start(const ApiClient& client, const std::string& device_name, std::stop_token stop) {
    return api_post_json(client, "/api/v1/app/auth/start", NO_TOKEN,
                         json{{"device_name", device_name}, {"platform", "windows"}}, std::move(stop));
}

ApiResult<json> api_auth_status(const ApiClient& client, const std::string& code, std::stop_token stop) {
    // The code is one escaped segment, so a slash or dot-segment in it cannot reach another path.
    return api_get_json(client, "/api/v1/app/auth/" + segment(code), NO_TOKEN, std::move(stop));
}

ApiResult<json> api_login(const ApiClient& client, const std::string& device_name, const std::string& email,
                          const std::string& password, std::stop_token stop) {
    // The email is trimmed of white space; the password goes out exactly as given.
    return api_post_json(client, "/api/v1/app/login", NO_TOKEN,
                         json{{"device_name", device_name},
                              {"email", util::trim_white_space(email)},
                              {"password", password},
                              {"platform", "windows"}},
                         std::move(stop));
}

// Calls api_request directly, so the answer is never read as JSON, and the (void) cast drops
// whatever came back.
void api_logout(const ApiClient& client, const std::string& token, std::stop_token stop) {
    (void)api_request(client, "POST", "/api/v1/app/logout", token, std::nullopt, std::move(stop));
}

ApiResult<json> api_me(const ApiClient& client, const std::string& token, std::stop_token stop) {
    return api_get_json(client, "/api/v1/me", token, std::move(stop));
}

ApiResult<json> api_servers(const ApiClient& client, const std::string& token, std::stop_token stop) {
    // Asks with the tighter MAX_SERVER_LIST_BYTES in place of MAX_ANSWER_BYTES, so a body past 8
    // MiB counts as broken off before any parsing.
    auto text = api_request(client, "GET", "/api/v1/servers", token, std::nullopt, std::move(stop),
                            MAX_SERVER_LIST_BYTES);
    // Only text that arrived goes on to the bounded reader; with a MAX_SERVER_NESTING of 8, it
    // gets max_depth 10.
    if (!text) return tl::unexpected(std::move(text.error()));
    // max_depth is the first depth refused: the list stands at depth 1, so its entries' arrays
    // and objects reach down to depth 1 + MAX_SERVER_NESTING.
    return read_json_answer(*text, {.max_depth = 1 + MAX_SERVER_NESTING + 1, .max_entries = MAX_SERVERS});
}

ApiResult<json> api_devices(const ApiClient& client, const std::string& token, std::stop_token stop) {
    return api_get_json(client, "/api/v1/devices", token, std::move(stop));
}

ApiResult<json> api_payments(const ApiClient& client, const std::string& token, std::stop_token stop) {
    return api_get_json(client, "/api/v1/payments", token, std::move(stop));
}

ApiResult<json> api_register_device(const ApiClient& client, const std::string& token, const std::string& install_id,
                                    const std::string& name, std::stop_token stop) {
    // Unlike a rename, the name goes out untrimmed.
    return api_post_json(client, "/api/v1/app/device", token,
                         json{{"install_id", install_id}, {"name", name}, {"platform", "windows"}}, std::move(stop));
}

ApiResult<json> api_set_server(const ApiClient& client, const std::string& token, std::int64_t dev,
                               std::int64_t server_id, std::stop_token stop) {
    // The server id travels as a JSON number, not in the path.
    return api_post_json(client, device_path(dev) + "/server", token, json{{"server_id", server_id}}, std::move(stop));
}

ApiResult<json> api_rename_device(const ApiClient& client, const std::string& token, std::int64_t dev,
                                  const std::string& name, std::stop_token stop) {
    // PATCH has no helper of its own, so the request is made here and read as api_get_json reads
    // answers; the name is trimmed first.
    return read_result(api_request(client, "PATCH", device_path(dev), token,
                                   json{{"name", util::trim_white_space(name)}}, std::move(stop)));
}

ApiResult<json> api_reset_device(const ApiClient& client, const std::string& token, std::int64_t dev,
                                 std::stop_token stop) {
    // An empty object "{}" is sent as the body, not a request without one.
    return api_post_json(client, device_path(dev) + "/reset", token, json::object(), std::move(stop));
}

ApiResult<json> api_topup(const ApiClient& client, const std::string& token, std::int64_t amount_rub,
                          std::stop_token stop) {
    return api_post_json(client, "/api/v1/topup", token, json{{"amount_rub", amount_rub}}, std::move(stop));
}

ApiResult<json> api_topup_status(const ApiClient& client, const std::string& token, const std::string& id,
                                 std::stop_token stop) {
    // The id is escaped as one path segment, as auth codes are.
    return api_get_json(client, "/api/v1/topup/" + segment(id), token, std::move(stop));
}

ApiResult<json> api_link_code(const ApiClient& client, const std::string& token, std::stop_token stop) {
    // Sent with "{}" as its body, as a device reset is.
    return api_post_json(client, "/api/v1/link-code", token, json::object(), std::move(stop));
}

}  // namespace velmorant::api
