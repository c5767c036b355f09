// The local demo service: the service model with a demo account, servers in several countries
// and one earlier payment, behind an HTTPS front on 127.0.0.1:<port>. Bills the program opens
// are paid by themselves a few seconds later, as if the user had paid them in the browser. The
// page /cabinet stands in for the account cabinet, and /bill/<id> for a bill's payment page.
//
//     velmorant_demo_service <port> <server certificate chain PEM> <server key PEM> [--peer <name> <ip:port>]
//
// With --peer the service hands out configurations for a real tunnel: it makes a key pair for
// the peer and one for the client, configures the wireguard-go peer <name> (its control socket in
// /var/run/wireguard) to listen on the endpoint's port and accept the client, and hands out that
// peer at <ip:port>. Without it the service hands out the model's sample configuration.

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "demo/demo_peer.hpp"
#include "demo/loopback_front.hpp"
#include "fixtures/service_model.hpp"
#include "tunnel/ip.hpp"
#include "util/json_read.hpp"

using namespace velmorant;
using namespace velmorant::testing;
using json = nlohmann::json;

namespace {

constexpr const char* DEMO_EMAIL = "demo@velmorant.example";
constexpr const char* DEMO_PASSWORD = "demo-2025";

json server(int id, const char* name, const char* cc, const char* city, const char* status, json ping, int load,
            int online, int max) {
    const std::string shortname = std::string(name) + "#1";
    return {{"id", id},
            {"name", shortname + " · 1 GB/s"},
            {"short_name", shortname},
            {"country_code", cc},
            {"city", city},
            {"status", status},
            {"ping_ms", ping},
            {"load_pct", load},
            {"online_users", online},
            {"max_users", max},
            {"connected", false}};
}

json demo_servers() {
    return json::array({server(1, "Польша", "PL", "Варшава", "ok", 23, 18, 36, 200),
                        server(2, "Нидерланды", "NL", "Амстердам", "ok", 41, 35, 70, 200),
                        server(3, "Германия", "DE", "Франкфурт", "ok", 38, 62, 124, 200),
                        server(4, "Финляндия", "FI", "Хельсинки", "ok", 29, 12, 24, 200),
                        server(5, "Казахстан", "KZ", "Алматы", "warn", 87, 91, 182, 200),
                        server(6, "США", "US", "Нью-Йорк", "ok", 118, 44, 88, 200),
                        server(7, "Япония", "JP", "Токио", "down", nullptr, 0, 0, 200)});
}

// The account cabinet of the demo build: its "Кабинет" button opens this page of the service.
constexpr const char* CABINET_PATH = "/cabinet";
std::string cabinet_page() {
    return std::string("<!doctype html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Кабинет · демо Velmorant</title></head>\n"
                       "<body style=\"font-family: sans-serif; background: #0b0b0c; color: #fff; margin: 40px\">\n"
                       "<h1>Кабинет</h1>\n<p>Демо-аккаунт ") +
           DEMO_EMAIL +
           ". Баланс, устройства и платежи демо-сервиса видны в приложении; счета оплачиваются сами через 8 с.</p>\n"
           "</body></html>\n";
}

// One paid top-up in the account's history, made the way the program makes one.
void seed_history(const FakeService& svc, ServiceModel& model) {
    httplib::SSLClient cli("127.0.0.1", svc.port());
    cli.set_ca_cert_store(test_authority_store());
    cli.enable_server_certificate_verification(true);
    const auto login = cli.Post("/api/v1/app/login", json{{"email", DEMO_EMAIL}, {"password", DEMO_PASSWORD}}.dump(),
                                "application/json");
    if (!login || login->status != 200) return;
    const std::string token = util::read_json(login->body).value_or(json::object()).value("token", "");
    const httplib::Headers auth{{"Authorization", "app " + token}};
    const auto bill = cli.Post("/api/v1/topup", auth, json{{"amount_rub", 500}}.dump(), "application/json");
    if (!bill || bill->status != 200) return;
    const std::string id = util::read_json(bill->body).value_or(json::object()).value("payment_id", "");
    model.pay(id);
    cli.Get("/api/v1/topup/" + id, auth);
    cli.Post("/api/v1/app/logout", auth, "{}", "application/json");
}

}  // namespace

int main(int argc, char** argv) {
    const bool with_peer = argc == 7 && std::string(argv[4]) == "--peer";
    if (argc != 4 && !with_peer) {
        std::fprintf(stderr, "usage: %s <port> <certificate.pem> <key.pem> [--peer <name> <ip:port>]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    FakeService svc;
    ServiceModel model(svc);
    model.add_account(DEMO_EMAIL, DEMO_PASSWORD, "Демо", 240);
    model.set_servers(demo_servers());
    svc.on("GET", CABINET_PATH, Answer::text(200, cabinet_page(), "text/html; charset=utf-8"));
    model.serve_bill_pages("https://127.0.0.1:" + std::to_string(port));
    seed_history(svc, model);

    if (with_peer) {
        const std::string name = argv[5], endpoint = argv[6];
        const auto at = tunnel::parse_socket_addr(endpoint);
        if (!at || !std::holds_alternative<tunnel::Ipv4>(at->ip) || at->port == 0) {
            std::fprintf(stderr, "demo service: the peer's endpoint is not an IPv4 address and port: %s\n",
                         endpoint.c_str());
            return 2;
        }
        auto peer = new_key_pair(), client = new_key_pair();
        if (!peer || !client) {
            std::fprintf(stderr, "demo service: %s\n", (peer ? client : peer).error().c_str());
            return 1;
        }
        if (auto ok = configure_peer(name, at->port, *peer, *client); !ok) {
            std::fprintf(stderr, "demo service: cannot configure the peer %s: %s\n", name.c_str(), ok.error().c_str());
            return 1;
        }
        model.set_conf([client = *client, peer = *peer, endpoint](std::int64_t, const std::string& mode) {
            return peer_conf(client, peer, endpoint, mode);
        });
    }
    const std::size_t seeded = model.bills().size();

    LoopbackFront front(svc, port, argv[2], argv[3]);
    if (!front.ok()) {
        std::fprintf(stderr, "demo service: cannot listen on 127.0.0.1:%d (taken, or the certificate is unreadable)\n",
                     port);
        return 1;
    }

    // Pays every new bill 8 s after it was opened.
    std::jthread payer([&model, seeded](std::stop_token stop) {
        std::map<std::string, std::chrono::steady_clock::time_point> opened;
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            const auto bills = model.bills();
            for (std::size_t i = seeded; i < bills.size(); ++i) {
                const auto [it, fresh] = opened.emplace(bills[i], now);
                if (fresh || it->second == std::chrono::steady_clock::time_point::max()) continue;
                if (now - it->second >= std::chrono::seconds(8)) {
                    model.pay(bills[i]);
                    it->second = std::chrono::steady_clock::time_point::max();  // paid
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    std::printf("demo service on https://127.0.0.1:%d\n  e-mail:   %s\n  password: %s\n", port, DEMO_EMAIL,
                DEMO_PASSWORD);
    std::fflush(stdout);
    front.serve();
    return 0;
}
