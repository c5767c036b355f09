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

#include "api/api.hpp"

namespace velmorant::core {

struct AppState;

// The most bytes of state.json: the program never writes a longer file, and at start one that
// is longer is invalid, refused by its size before any of it is read.
inline constexpr std::uint64_t MAX_STATE_BYTES = std::uint64_t{64} << 20;
// The most JSON values of state.json: as many as a server list's answer can hold (each value
// takes a byte and a separator; the list's own array counts), with the record's object and its
// four other fields. A file that holds more is invalid, so that no file costs more to read than
// the largest list.
inline constexpr std::size_t MAX_STATE_VALUES = (api::MAX_SERVER_LIST_BYTES + 1) / 2 + 5;

// The stored server list. Immutable and shared, so that copying the settings costs nothing,
// and its compact JSON text is written once, when the list is made (from the entries as they
// are, without a copy of them).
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

// Reads state.json's text; nullopt when it is not a valid settings file (one longer than
// MAX_STATE_BYTES or of more than MAX_STATE_VALUES values included). Protected tokens are
// unprotected here; one that cannot be unprotected reads as none.
std::optional<Cfg> parse_cfg(std::string_view text);

// The file's text for `cfg`, with the token protected for the current user: indented by two
// spaces a level, or, when that would pass MAX_STATE_BYTES, with each server entry compact on a
// line of its own. nullopt when the token cannot be protected or the text would still pass
// MAX_STATE_BYTES.
std::optional<std::string> format_cfg(const Cfg& cfg);

// Reads and repairs the settings from state.json in `data_dir` (none when `data_dir` is empty:
// the defaults). Never fails; ends the process when no random bytes can be had for a new
// installation id.
Cfg load_cfg(const std::filesystem::path& data_dir);

// Writes the current settings to state.json, replacing the file whole or not at all; with an
// empty data folder path there is nowhere to write. Failures are ignored, a text that
// format_cfg refuses among them: the file then keeps the last save.
void save_cfg(AppState& app);

// A copy of the sign-in token.
std::optional<std::string> current_token(AppState& app);

}  // namespace velmorant::core
