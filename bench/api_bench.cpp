// Requests over loopback TLS to the fake service: one client that reuses its connection, against
// a new client, and so a new connection with a full TLS handshake, for every request.
#include <benchmark/benchmark.h>

#include "fixtures/fake_service.hpp"

namespace {

using velmorant::testing::Answer;
using velmorant::testing::FakeService;

FakeService& service() {
    static FakeService* svc = [] {
        auto* s = new FakeService;
        s->on("GET", "/api/v1/me", Answer::json(200, R"({"balance_rub":100,"name":"bench"})"));
        return s;
    }();
    return *svc;
}

void BM_RequestReusingConnection(benchmark::State& state) {
    const auto client = velmorant::testing::fake_api_client(service());
    for (auto _ : state) {
        auto r = velmorant::api::api_me(client, "tok");
        if (!r) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RequestReusingConnection)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RequestNewConnection(benchmark::State& state) {
    for (auto _ : state) {
        const auto client = velmorant::testing::fake_api_client(service());
        auto r = velmorant::api::api_me(client, "tok");
        if (!r) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RequestNewConnection)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
