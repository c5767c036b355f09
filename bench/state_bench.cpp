// The page's 2-second `state` call while the refresh is throttled: the snapshot built from the
// held values and serialized, with 100 servers in the list.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "main/account.hpp"
#include "main/cfg.hpp"
#include "main/snapshot.hpp"
#include "main/startup.hpp"

using namespace velmorant;
using namespace velmorant::core;

static void BM_state_throttled(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "velmorant-state-bench";
    std::filesystem::create_directories(dir);
    // The list starts empty and is replaced by 100 built-in copies that differ only in id and
    // ping.
    Cfg cfg{"token", "5b1f3c1e-7a2d-4f5e-9c3b-1d2e3f4a5b6c", "split", 1234, {}};
    std::vector<json> servers;
    for (int i = 0; i < 100; ++i) {
        json s = builtin_server();
        s["id"] = i;
        s["ping_ms"] = 20 + i;
        servers.push_back(s);
    }
    cfg.servers = std::move(servers);
    runtime::Runtime runtime;
    AppState app(dir, dir, dir, api::new_api_client(), cfg, System::native(), runtime);
    // Marks a refresh as just made by the system clock, so every refresh_account call in the loop
    // finds the recent refresh that the heading's throttled case describes.
    app.last_refresh.set(app.sys.clock->now());
    app.me.set(json{{"balance_rub", 150.5}, {"name", "Иван"}, {"photo_url", nullptr}});
    // These held values feed the snapshot; they are set once and never change across iterations.
    app.device.set(json{{"id", 1234}, {"name", "pc"}, {"server_id", 3}, {"server_name", "Польша#1"}});
    for (auto _ : state) {
        // The refresh, the snapshot and its dump are timed together as one page call.
        refresh_account(app, false);
        benchmark::DoNotOptimize(snapshot(app).dump());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_state_throttled)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
