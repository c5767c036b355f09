// The host side of the page's integration tests: the real command handler with its AppState,
// whose service client talks to the service model, answering the page's bridge over loopback.
//
//   POST /invoke           {"cmd": ..., "args": {...}} -> {"ok": true, "value": ...} | {"ok": false, "error": ...}
//   POST /control/pay_last pays the newest bill in the model -> {"id": ...}
//   GET  /control/device   the model's record of this computer's device
//   GET  /control/opened   the links the program asked the system to open
//
// Listens on a free port of 127.0.0.1, prints "port <n>" on a line, and ends when its standard
// input closes. The page's origin differs from this one, so answers carry CORS headers.

#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "fixtures/service_model.hpp"
#include "support/app_fixture.hpp"
#include "util/json_read.hpp"

using namespace velmorant;
using namespace velmorant::testing;
using json = nlohmann::json;

int main() {
    FakeService svc;
    ServiceModel model(svc);
    model.add_account("ivan@example.com", "secret", "Иван", 150);
    model.add_account("empty@example.com", "secret", "Пётр", 0);
    AppFixture f(fake_api_client(svc), core::Cfg{std::nullopt, "iid-page", "split", std::nullopt, {}});

    httplib::Server server;
    const auto reply = [](httplib::Response& res, const json& body) {
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content(body.dump(), "application/json");
    };
    server.Options(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_header("Access-Control-Allow-Methods", "GET, POST");
        res.set_header("Access-Control-Allow-Headers", "Content-Type");
        res.status = 204;
    });
    server.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
        const json in = util::read_json(req.body).value_or(json::object());
        if (!in.is_object() || !in.contains("cmd") || !in["cmd"].is_string()) {
            res.status = 400;
            return;
        }
        const json args = in.contains("args") && in["args"].is_object() ? in["args"] : json::object();
        const shell::Answer a = f.call(in["cmd"].get<std::string>(), args);
        reply(res, a ? json{{"ok", true}, {"value", a->get()}} : json{{"ok", false}, {"error", a.error()}});
    });
    server.Post("/control/pay_last", [&](const httplib::Request&, httplib::Response& res) {
        const auto bills = model.bills();
        if (bills.empty()) {
            res.status = 404;
            return;
        }
        model.pay(bills.back());
        reply(res, {{"id", bills.back()}});
    });
    server.Get("/control/device", [&](const httplib::Request&, httplib::Response& res) {
        const auto dev = f.app->cfg.get().dev;
        reply(res, dev ? model.device(*dev) : json(nullptr));
    });
    server.Get("/control/opened", [&](const httplib::Request&, httplib::Response& res) {
        reply(res, f.opener.links());
    });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::thread loop([&] { server.listen_after_bind(); });
    std::printf("port %d\n", port);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    loop.join();
    return 0;
}
