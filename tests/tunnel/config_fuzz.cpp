// Any text through the configuration parser; host names resolve to one fixed address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel/config.hpp"
#include "tunnel/uapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorant::tunnel;
    const Resolver stub = [](const std::string&, std::uint16_t port) -> tl::expected<std::vector<SocketAddr>, std::string> {
        return std::vector<SocketAddr>{{Ipv6{}, port}, {Ipv4{{192, 0, 2, 1}}, port}};
    };
    const auto c = parse_tunnel_config(std::string_view(reinterpret_cast<const char*>(data), size), stub);
    if (c) (void)build_uapi_set(*c);
    return 0;
}
