/*
 * Turns command success values into the JSON text the page receives, and builds the shell's error
 * texts for unknown commands, unregistered state and bad arguments. Value holds either a JSON
 * value or text a command wrote itself. dump passes that text through unchanged, while get parses
 * it back. arg_i64 and arg_string look up one key in an invocation's argument object. On any
 * mismatch they name the key, the command and the kind of value found.
 */
#include "shell/app.hpp"

#include <cmath>

#include "util/json_read.hpp"

namespace velmorant::shell {
namespace {

// The default branch also covers both the signed and the unsigned integer types.
const char* kind(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::number_float: return "a number with a fraction";
        default: return "an integer";
    }
}

std::string invalid(const Invocation& inv, const char* key, const std::string& what) {
    return "invalid args `" + std::string(key) + "` for command `" + inv.cmd + "`: " + what;
}

}  // namespace

std::string Value::dump() const {
    if (const auto* t = std::get_if<Text>(&v_)) return t->text;
    // Indent -1 gives the compact form and false leaves non-ASCII characters unescaped. The
    // replace handler substitutes invalid UTF-8 instead of throwing.
    return std::get<json>(v_).dump(-1, ' ', false, json::error_handler_t::replace);
}

json Value::get() const {
    // Written text that does not parse becomes a null JSON, so it also compares equal to null.
    if (const auto* t = std::get_if<Text>(&v_)) return util::read_json(t->text).value_or(json());
    return std::get<json>(v_);
}

std::string command_not_found(const std::string& cmd) { return "Command " + cmd + " not found"; }

std::string state_not_managed(const std::string& cmd) {
    return "state not managed for command `" + cmd + "`";
}

tl::expected<std::int64_t, std::string> arg_i64(const Invocation& inv, const char* key) {
    const auto it = inv.args.find(key);
    if (it == inv.args.end()) return tl::unexpected(invalid(inv, key, "missing value, expected an integer"));
    // From here on the call has already failed; the checks below only choose the wording of the
    // error.
    if (auto v = util::json_i64(*it)) return *v;
    if (it->is_number_integer())
        return tl::unexpected(invalid(inv, key, "integer " + it->dump() + " out of range for a 64-bit integer"));
    // The reader keeps a number beyond the 64-bit range (1e20, or 20 digits) as a float, one
    // just below the range rounded to exactly -2^63.
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // 0x1p63 is 2^63 as a double: 1e20 gives the range error, while 3.5 or an infinity falls
        // through to the type error.
        if (std::isfinite(d) && std::fabs(d) >= 0x1p63)
            return tl::unexpected(invalid(inv, key, "number " + it->dump() + " out of range for a 64-bit integer"));
    }
    return tl::unexpected(invalid(inv, key, std::string("expected an integer, found ") + kind(*it)));
}

tl::expected<std::string, std::string> arg_string(const Invocation& inv, const char* key) {
    const auto it = inv.args.find(key);
    if (it == inv.args.end()) return tl::unexpected(invalid(inv, key, "missing value, expected a string"));
    if (it->is_string()) return it->get<std::string>();
    return tl::unexpected(invalid(inv, key, std::string("expected a string, found ") + kind(*it)));
}

}  // namespace velmorant::shell
