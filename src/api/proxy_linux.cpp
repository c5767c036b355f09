#include "api/proxy.hpp"

namespace velmorant::api {

// Linux has no Internet Settings; the environment alone names proxies.
std::optional<InternetSettings> read_internet_settings() { return std::nullopt; }

}  // namespace velmorant::api
