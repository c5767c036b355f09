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

// nlohmann's own writer, the one json::dump uses, writing straight into `out`: a long text is
// built in place, not in pieces that are then copied together. Invalid UTF-8 is replaced.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out)
        : s_(nlohmann::detail::output_adapter<char>(out), ' ', json::error_handler_t::replace) {}
    void compact(const json& v) { s_.dump(v, false, false, 0); }
    // Indented by two spaces a level, the value's inner lines from `indent` + 2 spaces on.
    void indented(const json& v, unsigned indent) { s_.dump(v, true, false, 2, indent); }

private:
    nlohmann::detail::serializer<json> s_;
};

// The bytes that indenting adds to the compact text of `v` whose inner lines start at
// `indent` + 2 spaces: before each element of a non-empty array or object, and before its
// closing bracket, a line break and the indentation; after each key, a blank.
std::uint64_t indenting_cost(const json& v, std::uint64_t indent) {
    if (!v.is_structured() || v.empty()) return 0;
    std::uint64_t cost = 1 + indent;
    for (auto it = v.begin(); it != v.end(); ++it)
        cost += 1 + indent + 2 + (v.is_object() ? 1 : 0) + indenting_cost(*it, indent + 2);
    return cost;
}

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
    std::string text = "[";
    JsonWriter w(text);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += ',';
        w.compact(entries[i]);
    }
    text += ']';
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
    if (text.size() > MAX_STATE_BYTES || !util::is_valid_utf8(text)) return std::nullopt;
    auto value = util::read_json(
        text, {.max_depth = MAX_FILE_DEPTH, .max_values = MAX_STATE_VALUES, .reject_duplicate_keys = true});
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
    std::string out = "{\n  \"token\": " + token;
    JsonWriter w(out);
    out += ",\n  \"iid\": ";
    w.compact(cfg.iid);
    out += ",\n  \"mode\": ";
    w.compact(cfg.mode);
    out += ",\n  \"dev\": " + (cfg.dev ? std::to_string(*cfg.dev) : std::string("null"));
    out += ",\n  \"servers\": ";

    // The list stands one level deep in the file and its entries two. The file holds the list's
    // compact text with a line break and four spaces before each entry and a line break and two
    // before the closing bracket, then the final "\n}"; indenting the entries' own lines adds
    // what indenting_cost counts.
    const auto& list = cfg.servers.entries();
    const std::uint64_t flat = out.size() + cfg.servers.text().size() + (list.empty() ? 0 : 5 * list.size() + 3) + 2;
    std::uint64_t indenting = 0;
    for (const json& entry : list) indenting += indenting_cost(entry, 4);
    // Indenting deep entries can make the file many times the list (a number 8 levels down takes
    // 2 bytes in the list and 23 in the file); past the bound each entry keeps to one line.
    const bool indent = flat + indenting <= MAX_STATE_BYTES;
    const std::uint64_t size = indent ? flat + indenting : flat;
    if (size > MAX_STATE_BYTES) return std::nullopt;
    out.reserve(static_cast<std::size_t>(size));

    out += list.empty() ? "[]" : "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        if (indent) w.indented(list[i], 4);
        else w.compact(list[i]);
    }
    if (!list.empty()) out += "\n  ]";
    out += "\n}";
    // What the count above foresaw; the program never writes a file that its start would refuse.
    if (out.size() > MAX_STATE_BYTES) return std::nullopt;
    return out;
}

Cfg load_cfg(const std::filesystem::path& data_dir) {
    std::optional<Cfg> read;
    // Something other than a regular file by that name (a FIFO, a folder) counts as no file.
    if (!data_dir.empty()) {
        if (const auto text = platform::read_regular_file(data_dir / "state.json", platform::Links::Follow, MAX_STATE_BYTES))
            read = parse_cfg(*text);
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
