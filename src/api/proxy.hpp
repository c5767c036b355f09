#pragma once
// The system's proxy settings, taken once when the client is built.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/url.hpp"

namespace velmorant::api {

// The current user's Windows Internet Settings, as the registry holds them.
struct InternetSettings {
    bool enable = false;        // ProxyEnable
    std::string server;         // ProxyServer: "host:port" or "http=host:port;https=host:port;..."
    std::string bypass;         // ProxyOverride: ";"-separated host patterns, "<local>"
};

// Reads the Internet Settings of the current user; nullopt where the system has none.
std::optional<InternetSettings> read_internet_settings();

class ProxySettings {
public:
    // No proxy at all.
    ProxySettings() = default;

    // From the variables ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY as `getenv` gives
    // them (the lower-case name wins over the upper-case one when both are set and not empty);
    // the Internet Settings count only when no variable names a proxy.
    static ProxySettings from(const std::function<std::optional<std::string>(const std::string&)>& getenv,
                              const std::optional<InternetSettings>& internet);
    // From this process's environment and, on Windows, the user's Internet Settings.
    static ProxySettings system();

    // The proxy for a request to `url`; nullopt to connect directly.
    std::optional<std::string> proxy_for(const Url& url) const;

private:
    std::optional<std::string> http_, https_;
    std::vector<std::string> no_proxy_;   // NO_PROXY entries, lower case
    bool no_proxy_all_ = false;
    std::vector<std::string> bypass_;     // Internet Settings patterns, lower case
    bool bypass_local_ = false;
};

}  // namespace velmorant::api
