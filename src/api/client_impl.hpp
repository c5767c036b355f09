#pragma once
// What an ApiClient handle shares among its copies.

#include <chrono>
#include <memory>
#include <string>

#include "api/api.hpp"
#include "api/proxy.hpp"
#include "api/transport.hpp"

namespace velmorant::api {

struct ApiClient::Impl {
    std::string base_url;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds request_timeout;
    ProxySettings proxy;
    std::shared_ptr<Transport> transport;
};

}  // namespace velmorant::api
