#pragma once
// The settings record and its file, state.json.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmorant::core {

struct AppState;

// The stored server list. Immutable and shared, so that copying the settings costs nothing,
// and its compact JSON text is written once, when the list is made.
class ServerList {
public:
    ServerList() : ServerList(std::vector<nlohmann::json>{}) {}
    ServerList(std::vector<nlohmann::json> entries);  // NOLINT: a list converts implicitly
    ServerList(std::initializer_list<nlohmann::json> entries) : ServerList(std::vector<nlohmann::json>(entries)) {}

    const std::vector<nlohmann::json>& entries() const { return d_->entries; }
    // The compact JSON text of the list.
    const std::string& text() const { return d_->text; }
    bool empty() const { return d_->entries.empty(); }

    friend bool operator==(const ServerList& a, const ServerList& b) { return a.entries() == b.entries(); }

private:
    struct Data {
        std::vector<nlohmann::json> entries;
        std::string text;
    };
    std::shared_ptr<const Data> d_;
};

struct Cfg {
    std::optional<std::string> token;
    std::string iid;
    std::string mode;
    std::optional<std::int64_t> dev;
    ServerList servers;
    bool operator==(const Cfg&) const = default;
};

// The server entry that stands in for the list until the service has sent one.
nlohmann::json builtin_server();

// Reads state.json's text; nullopt when it is not a valid settings file. Protected tokens are
// unprotected here; one that cannot be unprotected reads as none.
std::optional<Cfg> parse_cfg(std::string_view text);

// The file's text for `cfg`, with the token protected for the current user; nullopt when the
// token cannot be protected.
std::optional<std::string> format_cfg(const Cfg& cfg);

// Reads and repairs the settings from state.json in `data_dir` (none when `data_dir` is empty:
// the defaults). Never fails; ends the process when no random bytes can be had for a new
// installation id.
Cfg load_cfg(const std::filesystem::path& data_dir);

// Writes the current settings to state.json, replacing the file whole or not at all; with an
// empty data folder path there is nowhere to write. Failures are ignored.
void save_cfg(AppState& app);

// A copy of the sign-in token.
std::optional<std::string> current_token(AppState& app);

}  // namespace velmorant::core
