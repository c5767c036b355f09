#pragma once
// The one HTTPS client of the service and the requests the program makes to it.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace velmorant::api {

using nlohmann::json;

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

// Builds the client of the run; ends the process with "http..." when it cannot be built.
ApiClient new_api_client();

// One request to API_BASE + path. A stop requested on `stop` abandons the transfer.
ApiResult<std::string> api_request(const ApiClient& client, std::string_view method, const std::string& path,
                                   const std::optional<std::string>& token, const std::optional<json>& body,
                                   std::stop_token stop = {});

}  // namespace velmorant::api
