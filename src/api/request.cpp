// The request rules: URL, headers, body, redirects and the reading of the answer. Bytes move
// through the client's Transport.
#include <chrono>

#include "api/answer.hpp"
#include "api/client_impl.hpp"
#include "api/url.hpp"

namespace velmorant::api {
namespace {

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_method(std::string_view m) {
    if (m.empty()) return false;
    for (const char c : m)
        if (!is_token_char(static_cast<unsigned char>(c))) return false;
    return true;
}

// A header value may hold visible characters, blanks, tabs and bytes from 0x80 up; a control
// character (a line break above all) would end the header or smuggle another one in.
bool valid_header_value(std::string_view v) {
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

std::optional<Url> redirect_target(const Url& current, const TransportAnswer& answer) {
    const auto s = answer.status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return std::nullopt;
    const auto location = find_header(answer.headers, "location");
    return location ? resolve_reference(current, *location) : std::nullopt;
}

std::optional<std::uint64_t> content_length(const std::vector<Header>& headers) {
    const auto text = find_header(headers, "content-length");
    if (!text || text->empty() || text->size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i)
            same = (static_cast<unsigned char>(k[i]) | 0x20) == (static_cast<unsigned char>(name[i]) | 0x20);
        if (same) return v;
    }
    return std::nullopt;
}

ApiResult<std::string> api_request(const ApiClient& client, std::string_view method, const std::string& path,
                                   const std::optional<std::string>& token, const std::optional<json>& body,
                                   std::stop_token stop, std::size_t max_body) {
    const ApiClient::Impl& c = client.impl();
    const auto deadline = std::chrono::steady_clock::now() + c.request_timeout;

    auto url = parse_url(c.base_url + path);
    if (!url || !valid_method(method)) return tl::unexpected(no_answer_error());
    std::optional<std::string> authorization;
    if (token) {
        if (!valid_header_value(*token)) return tl::unexpected(no_answer_error());
        authorization = "app " + *token;
    }
    std::string current_method(method);
    std::optional<std::string> payload;
    // Compact, keys in byte order (nlohmann's object is an ordered map); invalid UTF-8 in a
    // text is replaced rather than thrown over.
    if (body) payload = body->dump(-1, ' ', false, json::error_handler_t::replace);
    else if (current_method == "POST" || current_method == "PATCH") payload = "{}";

    for (int redirects = 0;;) {
        TransportRequest req;
        req.method = current_method;
        req.url = url->str();
        req.headers = {{"User-Agent", USER_AGENT}, {"Accept", "*/*"}};
        if (authorization) req.headers.emplace_back("Authorization", *authorization);
        if (payload) req.headers.emplace_back("Content-Type", "application/json");
        req.body = payload;
        req.proxy = c.proxy.proxy_for(*url);
        req.deadline = deadline;
        req.connect_timeout = c.connect_timeout;
        req.max_body = max_body;
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)
            return tl::unexpected(no_answer_error());

        auto answer = c.transport->send(req, stop);
        if (!answer) return tl::unexpected(no_answer_error());
        // Past the header bound the answer breaks off there; before its status line came it is
        // no answer at all.
        if (answer->headers_too_large) {
            if (answer->status == 0) return tl::unexpected(no_answer_error());
            return evaluate_answer(answer->status, {}, false);
        }

        if (auto next = redirect_target(*url, *answer)) {
            if (redirects == MAX_REDIRECTS) return tl::unexpected(no_answer_error());
            ++redirects;
            const auto s = answer->status;
            if (((s == 301 || s == 302) && current_method == "POST") || (s == 303 && current_method != "HEAD")) {
                current_method = "GET";
                payload.reset();
            }
            // The sign-in token goes to the service's own host and port only; once dropped it
            // stays dropped, also if a later hop leads back.
            if (next->host != url->host || next->effective_port() != url->effective_port())
                authorization.reset();
            url = std::move(next);
            continue;
        }
        return evaluate_answer(answer->status, answer->body, answer->body_complete);
    }
}

}  // namespace velmorant::api
