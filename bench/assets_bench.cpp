// Lookup and decompression of the largest file of the page's table, as one request costs.
#include <benchmark/benchmark.h>

#include "shell/assets.hpp"

using namespace velmorant::shell;

static void BM_ServeLargestAsset(benchmark::State& state) {
    const AssetTable t = embedded_assets();
    std::string largest = "/index.html";
    std::size_t size = 0;
    for (const auto& e : t.entries)
        if (e.size > size) {
            size = e.size;
            largest = std::string(e.key);
        }
    state.SetLabel(largest);
    for (auto _ : state) {
        auto r = serve_asset(t, largest);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ServeLargestAsset)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
