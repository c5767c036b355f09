// Stand-ins for the service endpoints until the HTTPS client lands: every request fails as if
// the service could not be reached.
#include "api/api.hpp"
namespace velmorant::api {
namespace { ApiError none() { return {"Нет связи с сервером", 0}; } }
// Each function here returns the error made by none(), with code 0, as unexpected. None of them
// reads its arguments, so no client, token, path or stop token changes the outcome.
ApiResult<json> api_get_json(const ApiClient&, const std::string&, const std::optional<std::string>&, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_post_json(const ApiClient&, const std::string&, const std::optional<std::string>&, const json&, std::stop_token) { return tl::unexpected(none()); }
// fetch_conf returns text rather than json, but fails with the same error before anything is
// requested.
ApiResult<std::string> fetch_conf(const ApiClient&, const std::string&, std::int64_t, const std::string&, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_auth_start(const ApiClient&, const std::string&, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_auth_status(const ApiClient&, const std::string&, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_login(const ApiClient&, const std::string&, const std::string&, const std::string&, std::stop_token) { return tl::unexpected(none()); }
// api_logout has no result to carry an error, so it simply returns; a caller cannot tell it apart
// from a logout that succeeded.
void api_logout(const ApiClient&, const std::string&, std::stop_token) {}
ApiResult<json> api_me(const ApiClient&, const std::string&, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_servers(const ApiClient&, const std::string&, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_devices(const ApiClient&, const std::string&, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_payments(const ApiClient&, const std::string&, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_register_device(const ApiClient&, const std::string&, const std::string&, const std::string&, std::stop_token) { return tl::unexpected(none()); }
// The id arguments of this and the following device and top-up calls are ignored as well; no range
// is checked.
ApiResult<json> api_set_server(const ApiClient&, const std::string&, std::int64_t, std::int64_t, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_rename_device(const ApiClient&, const std::string&, std::int64_t, const std::string&, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_reset_device(const ApiClient&, const std::string&, std::int64_t, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_topup(const ApiClient&, const std::string&, std::int64_t, std::stop_token) { return tl::unexpected(none()); }
ApiResult<json> api_topup_status(const ApiClient&, const std::string&, const std::string&, std::stop_token) { return tl::unexpected(none()); }
// A caller that retries on this error gets the same answer every time, since nothing here depends
// on state or time.
ApiResult<json> api_link_code(const ApiClient&, const std::string&, std::stop_token) { return tl::unexpected(none()); }
}
