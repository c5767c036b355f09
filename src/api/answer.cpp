/*
 * Turns the service's HTTP answers into results. A 2xx body comes back as lossily decoded text.
 * Any other status becomes an ApiError carrying the body's non-empty JSON "detail" string, with
 * its first letter upper-cased, or else a message chosen by status. upper_first looks up the first
 * Unicode scalar value in the sorted UPPER table and re-encodes its mapping with append_utf8. JSON
 * answers are read under caller-given rules, and percent_encode prepares text parameters.
 */
#include "api/answer.hpp"

#include <algorithm>
#include <iterator>

#include "util/json_read.hpp"
#include "util/utf8.hpp"

namespace velmorant::api {
namespace {

// One full upper-case mapping: `to` holds up to three code points, and unused slots are 0.
// upper_first skips those zeros, so a one-to-many mapping such as ß to "SS" fits.
struct UpperEntry {
    char32_t cp;
    char32_t to[3];
};

// Full upper-case mappings, generated at build time from Unicode's data files.
constexpr UpperEntry UPPER[] = {
#include "upper_table.inc"
};

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by range; for example U+0416 (below 0x800)
// gives 0xC0|0x10 = D0 and 0x80|0x16 = 96.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Status 0 marks an error with no HTTP status behind it.
ApiError no_answer_error() { return ApiError{"Нет связи с сервером", 0}; }

std::string status_message(std::uint16_t status) {
    switch (status) {
    case 401: return "Сессия истекла, войдите заново";
    case 402: return "Пополните баланс";
    case 403: return "Нет доступа";
    case 404: return "Не найдено";
    case 409: return "Сейчас нельзя, попробуйте позже";
    default: break;
    }
    // Any 5xx not named in the switch gets the one server-side message.
    if (status >= 500 && status <= 599) return "Сервер временно недоступен";
    // Every other status is shown by number, for example 418 gives "Ошибка 418".
    return "Ошибка " + std::to_string(status);
}

std::string upper_first(std::string_view text) {
    if (text.empty()) return {};
    const auto [cp, len] = util::first_scalar(text);
    // lower_bound needs UPPER sorted by cp; the exact-match check below rejects the nearest larger
    // entry.
    const auto it = std::lower_bound(std::begin(UPPER), std::end(UPPER), cp,
                                     [](const UpperEntry& e, char32_t c) { return e.cp < c; });
    if (it == std::end(UPPER) || it->cp != cp) return std::string(text);
    std::string out;
    for (char32_t t : it->to)
        if (t != 0) append_utf8(out, t);
    // Only the first scalar changes; the rest of the bytes are kept as they are.
    out.append(text.substr(len));
    return out;
}

ApiResult<std::string> evaluate_answer(std::uint16_t status, std::string_view body, bool body_complete) {
    // A body that could not be read whole counts as empty; that alone never fails the request.
    std::string text = body_complete ? util::decode_utf8_lossy(body) : std::string();
    // A 2xx answer succeeds even with an empty or incomplete body.
    if (status >= 200 && status <= 299) return text;
    // For example, 401 with {"detail":"токен устарел"} gives "Токен устарел". A body that is not
    // an object, or has no detail, or an empty or non-string one, falls back to the status table.
    if (const auto v = util::read_json(text); v && v->is_object()) {
        if (const auto d = v->find("detail"); d != v->end() && d->is_string()) {
            const auto& detail = d->get_ref<const std::string&>();
            if (!detail.empty()) return tl::unexpected(ApiError{upper_first(detail), status});
        }
    }
    return tl::unexpected(ApiError{status_message(status), status});
}

ApiResult<json> read_json_answer(const std::string& text, util::JsonReadRules rules) {
    if (auto v = util::read_json(text, rules)) return std::move(*v);
    // Status 0 because the HTTP exchange itself succeeded.
    return tl::unexpected(ApiError{"Странный ответ сервера", 0});
}

// Works byte by byte, so a multi-byte character becomes several escapes: a space gives %20, and
// "Ж" gives %D0%96.
std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

}  // namespace velmorant::api
