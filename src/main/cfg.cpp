#include "main/cfg.hpp"

#include "main/app_state.hpp"
#include "platform/platform.hpp"
#include "util/base64.hpp"
#include "util/fatal.hpp"
#include "util/json_read.hpp"
#include "util/utf8.hpp"

namespace velmorant::core {
namespace {

using nlohmann::json;

// A protected token is written as this marker followed by the Base64 of the protected bytes.
constexpr std::string_view PROTECTED = "protected:";

// Deep enough for any server list the service can send (its answers nest at most 127 levels),
// shallow enough that no reader or writer runs out of stack on a damaged file.
constexpr std::size_t MAX_FILE_DEPTH = 512;

constexpr const char* FIELDS[] = {"token", "iid", "mode", "dev", "servers"};

struct Fields {
    json* token = nullptr;
    json* iid = nullptr;
    json* mode = nullptr;
    json* dev = nullptr;
    json* servers = nullptr;
};

std::optional<Fields> fields_of(json& v) {
    Fields f;
    json** slots[] = {&f.token, &f.iid, &f.mode, &f.dev, &f.servers};
    if (v.is_object()) {
        for (size_t i = 0; i < 5; ++i) {
            const auto it = v.find(FIELDS[i]);
            if (it != v.end()) *slots[i] = &*it;
        }
        if (f.iid == nullptr || f.mode == nullptr) return std::nullopt;
        return f;
    }
    if (v.is_array() && (v.size() == 4 || v.size() == 5)) {
        for (size_t i = 0; i < v.size(); ++i) *slots[i] = &v[i];
        return f;
    }
    return std::nullopt;
}

std::optional<std::string> unprotect(std::string_view stored) {
    const auto bytes = util::base64_decode(stored);
    if (!bytes) return std::nullopt;
    return platform::unprotect_for_user(*bytes);
}

std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string make_iid() {
    unsigned char b[16];
    if (!platform::random_bytes(b, sizeof b)) util::fatal("no random bytes could be obtained for the installation id");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[b[i] >> 4];
        out += HEX[b[i] & 15];
    }
    return out;
}

}  // namespace

ServerList::ServerList(std::vector<json> entries) {
    std::string text = json(entries).dump(-1, ' ', false, json::error_handler_t::replace);
    d_ = std::make_shared<const Data>(Data{std::move(entries), std::move(text)});
}

json builtin_server() {
    return {{"id", 1},
            {"name", "Польша#1 · 1 GB/s"},
            {"short_name", "Польша#1"},
            {"country_code", "PL"},
            {"city", "Варшава"},
            {"status", "ok"},
            {"ping_ms", nullptr},
            {"load_pct", 0},
            {"online_users", 0},
            {"max_users", 200},
            {"connected", false}};
}

std::optional<Cfg> parse_cfg(std::string_view text) {
    if (!util::is_valid_utf8(text)) return std::nullopt;
    auto value = util::read_json(text, {.max_depth = MAX_FILE_DEPTH, .reject_duplicate_keys = true});
    if (!value) return std::nullopt;
    const auto f = fields_of(*value);
    if (!f) return std::nullopt;

    Cfg cfg;
    if (f->token != nullptr && !f->token->is_null()) {
        if (!f->token->is_string()) return std::nullopt;
        const auto& s = f->token->get_ref<const std::string&>();
        if (s.starts_with(PROTECTED))
            cfg.token = unprotect(std::string_view(s).substr(PROTECTED.size()));
        else
            cfg.token = s;
    }
    if (!f->iid->is_string() || !f->mode->is_string()) return std::nullopt;
    cfg.iid = f->iid->get<std::string>();
    cfg.mode = f->mode->get<std::string>();
    if (f->dev != nullptr && !f->dev->is_null()) {
        cfg.dev = util::json_i64(*f->dev);
        if (!cfg.dev) return std::nullopt;
    }
    if (f->servers != nullptr) {
        if (!f->servers->is_array()) return std::nullopt;
        cfg.servers = ServerList(std::move(f->servers->get_ref<json::array_t&>()));
    }
    return cfg;
}

std::optional<std::string> format_cfg(const Cfg& cfg) {
    std::string token = "null";
    if (cfg.token) {
        const auto sealed = platform::protect_for_user(*cfg.token);
        // The token is never written in the clear; without protection the save fails instead.
        if (!sealed) return std::nullopt;
        token = quoted(std::string(PROTECTED) + util::base64_encode(*sealed));
    }
    // The list stands one level deep in the file and its entries two: each entry's lines are
    // indented by four more spaces than nlohmann writes them.
    const auto& list = cfg.servers.entries();
    std::string servers = list.empty() ? "[]" : "[";
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string entry = list[i].dump(2, ' ', false, json::error_handler_t::replace);
        servers += i == 0 ? "\n    " : ",\n    ";
        for (const char c : entry) {
            servers += c;
            if (c == '\n') servers += "    ";
        }
    }
    if (!list.empty()) servers += "\n  ]";
    std::string out = "{\n  \"token\": " + token;
    out += ",\n  \"iid\": " + quoted(cfg.iid);
    out += ",\n  \"mode\": " + quoted(cfg.mode);
    out += ",\n  \"dev\": " + (cfg.dev ? std::to_string(*cfg.dev) : std::string("null"));
    out += ",\n  \"servers\": " + servers + "\n}";
    return out;
}

Cfg load_cfg(const std::filesystem::path& data_dir) {
    std::optional<Cfg> read;
    // Something other than a regular file by that name (a FIFO, a folder) counts as no file.
    if (!data_dir.empty()) {
        if (const auto text = platform::read_regular_file(data_dir / "state.json")) read = parse_cfg(*text);
    }
    Cfg cfg = read.value_or(Cfg{});
    if (cfg.iid.empty()) cfg.iid = make_iid();
    if (cfg.mode.empty()) cfg.mode = "split";
    if (cfg.servers.empty()) cfg.servers = {builtin_server()};
    return cfg;
}

void save_cfg(AppState& app) {
    // One save at a time, each from a copy taken inside it, so the file ends with the last copy.
    std::lock_guard saving(app.save_m);
    const auto text = format_cfg(app.cfg.get());
    // Another copy of the program may save at the same time: each save writes a file of its own
    // and moves it over state.json, so the file is always one whole save.
    if (text && !app.data_dir.empty()) platform::write_file_atomically(app.data_dir / "state.json", *text);
}

std::optional<std::string> current_token(AppState& app) {
    return app.cfg.with([](const Cfg& c) { return c.token; });
}

}  // namespace velmorant::core
