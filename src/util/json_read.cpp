#include "util/json_read.hpp"

#include <limits>
#include <vector>

namespace velmorant::util {
namespace {

// Builds the value the way nlohmann's own DOM reader does, adding the bounds and the
// duplicate-key check that the default reader lacks (it silently keeps the last member). Each
// bound is checked before the value that would pass it is made.
class Builder final : public nlohmann::json_sax<json> {
public:
    explicit Builder(JsonReadRules rules) : rules_(rules) {}

    json root;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        json& obj = *stack_.back();
        if (rules_.reject_duplicate_keys && obj.contains(k)) return false;
        key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    json* place(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    // Counts one more value, at the place where the next one goes.
    bool count() {
        if (++values_ > rules_.max_values) return false;
        return stack_.size() != 1 || ++entries_ <= rules_.max_entries;
    }
    bool put(json&& v) {
        if (!count()) return false;
        place(std::move(v));
        return true;
    }
    bool open(json&& container) {
        if (stack_.size() + 1 >= rules_.max_depth || !count()) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    JsonReadRules rules_;
    std::vector<json*> stack_;
    std::string key_;
    std::size_t values_ = 0;
    std::size_t entries_ = 0;  // elements of the outermost container
};

}  // namespace

std::optional<json> read_json(std::string_view text, JsonReadRules rules) {
    // nlohmann skips a leading byte-order mark; here it is an error like any other stray byte.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    // nlohmann's reader takes a NUL byte for the end of its input and would accept whatever
    // stands before it; no JSON text holds one (inside strings it is written \u0000).
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Builder b(rules);
    const bool ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return std::nullopt;
    return std::move(b.root);
}

std::optional<std::int64_t> json_i64(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

bool json_same(const json& a, const json& b) {
    const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
    if (a_int || b_int) return a_int && b_int && a == b;  // signed and unsigned compare by value
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!json_same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !json_same(ia.value(), ib.value())) return false;
        return true;
    }
    return a == b;
}

}  // namespace velmorant::util
