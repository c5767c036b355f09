// The Windows build has no HTTPS transport yet: a client built there reaches no service, so
// every request fails as one that got no answer ("Нет связи с сервером"). The request rules
// above the transport are the same as on Linux and are tested there with a scripted transport.
#include "api/client_options.hpp"

namespace velmorant::api {
namespace {

class NoTransport final : public Transport {
public:
    std::optional<TransportAnswer> send(const TransportRequest&, std::stop_token) override { return std::nullopt; }
};

}  // namespace

tl::expected<std::shared_ptr<Transport>, std::string> make_platform_transport(const ClientOptions&) {
    return std::make_shared<NoTransport>();
}

}  // namespace velmorant::api
