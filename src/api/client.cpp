#include "api/api.hpp"

namespace velmorant::api {

struct ApiClient::Impl {};

ApiClient new_api_client() { return ApiClient(std::make_shared<ApiClient::Impl>()); }

ApiResult<std::string> api_request(const ApiClient&, std::string_view, const std::string&,
                                   const std::optional<std::string>&, const std::optional<json>&, std::stop_token) {
    return tl::unexpected(ApiError{"Нет связи с сервером", 0});
}

}  // namespace velmorant::api
