// Reading and writing state.json with a long server list.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "main/cfg.hpp"
#include "main/startup.hpp"

using namespace velmorant;
using namespace velmorant::core;

namespace {

// A temporary folder holding a state.json with 200 servers. The file is written once at
// construction so that load_cfg has a file to read, and it is removed on destruction.
struct Bench {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "velmorant-cfg-bench";
    runtime::Runtime runtime;
    std::shared_ptr<AppState> app;

    Bench() {
        std::filesystem::create_directories(dir);
        Cfg cfg{"a-sign-in-token-of-usual-length-0123456789abcdef", "5b1f3c1e-7a2d-4f5e-9c3b-1d2e3f4a5b6c", "split",
                1234, {}};
        std::vector<json> servers;
        for (int i = 0; i < 200; ++i) {
            json s = builtin_server();
            s["id"] = i;
            s["ping_ms"] = 20 + i;
            // Non-ASCII names make the file exercise escaping and UTF-8 length, not only the count
            // of entries.
            s["name"] = "Сервер#" + std::to_string(i) + " · 1 GB/s";
            servers.push_back(s);
        }
        cfg.servers = std::move(servers);
        // The same folder serves for all three paths that AppState takes.
        app = std::make_shared<AppState>(dir, dir, dir, api::new_api_client(), cfg, System::native(), runtime);
        save_cfg(*app);
    }
    ~Bench() { std::filesystem::remove_all(dir); }
};

void BM_load_cfg(benchmark::State& state) {
    Bench b;
    // Each iteration reads the same file again; nothing changes it between reads.
    for (auto _ : state) benchmark::DoNotOptimize(load_cfg(b.dir));
}
BENCHMARK(BM_load_cfg)->Unit(benchmark::kMicrosecond);

void BM_save_cfg(benchmark::State& state) {
    Bench b;
    // Each iteration writes the unchanged cfg again, so the cost is serialization plus the file
    // write.
    for (auto _ : state) save_cfg(*b.app);
}
BENCHMARK(BM_save_cfg)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
