#include "main/account.hpp"
#include "main/cfg.hpp"
#include "main/handlers.hpp"

namespace velmorant::core {
namespace {

// The steps the four commands share: the sign-in token first ("Войдите" without one), then the
// request, a failure through apply_api_error, and for `opens_link` the opening of the answer's
// `url` (through the same scheme check as the page's own links) before answering.
template <class Request>
Answer money_command(AppState& app, bool opens_link, Request request) {
    const auto token = current_token(app);
    if (!token) return tl::unexpected(std::string("Войдите"));
    api::ApiResult<json> reply = request(*token);
    if (!reply) return tl::unexpected(apply_api_error(app, reply.error()));
    if (opens_link && reply->is_object()) {
        const auto url = reply->find("url");
        if (url != reply->end() && url->is_string()) open_url(app.sys, url->get<std::string>());
    }
    return std::move(*reply);
}

}  // namespace

Answer cmd_topup(const std::shared_ptr<AppState>& app, const shell::Invocation& inv, std::stop_token stop) {
    const auto rub = shell::arg_i64(inv, "rub");
    if (!rub) return tl::unexpected(rub.error());
    return money_command(*app, true, [&](const std::string& t) { return api::api_topup(app->api, t, *rub, stop); });
}

Answer cmd_topup_st(const std::shared_ptr<AppState>& app, const shell::Invocation& inv, std::stop_token stop) {
    const auto id = shell::arg_string(inv, "id");
    if (!id) return tl::unexpected(id.error());
    return money_command(*app, false,
                         [&](const std::string& t) { return api::api_topup_status(app->api, t, *id, stop); });
}

Answer cmd_pays(const std::shared_ptr<AppState>& app, const shell::Invocation&, std::stop_token stop) {
    return money_command(*app, false, [&](const std::string& t) { return api::api_payments(app->api, t, stop); });
}

Answer cmd_link_tg(const std::shared_ptr<AppState>& app, const shell::Invocation&, std::stop_token stop) {
    return money_command(*app, true, [&](const std::string& t) { return api::api_link_code(app->api, t, stop); });
}

}  // namespace velmorant::core
