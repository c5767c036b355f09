// The refresh with the largest server lists that pass, against the fake service over loopback
// TLS, beside the fetch of the answer alone, a plain parse of the same text and the start-up's
// reading of the state.json that the refresh wrote. Besides the time, each reports `peak_MiB`:
// the most that the process's heap held above what it held when the run began (every C++
// allocation of the process, so for the refresh also the fake service's copies of its answer).
//   refresh_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "fixtures/fake_service.hpp"
#include "main/account.hpp"
#include "main/cfg.hpp"
#include "main/startup.hpp"
#include "support/server_lists.hpp"
#include "util/json_read.hpp"

namespace {

std::atomic<std::int64_t> heap_now{0};
std::atomic<std::int64_t> heap_peak{0};

void* counted_new(std::size_t n) {
    void* p = std::malloc(std::max<std::size_t>(n, 1));
    if (p == nullptr) throw std::bad_alloc();
    const std::int64_t now = heap_now += static_cast<std::int64_t>(malloc_usable_size(p));
    for (std::int64_t peak = heap_peak.load(); now > peak && !heap_peak.compare_exchange_weak(peak, now);) {
    }
    return p;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    heap_now -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

using namespace velmorant;
using namespace velmorant::core;
using testing::Answer;
using testing::FakeService;

// Counts the peak of the heap above its level at construction, over a benchmark's iterations.
class PeakHeap {
public:
    PeakHeap() : base_(heap_now.load()) { heap_peak = base_; }
    void report(benchmark::State& state) const {
        state.counters["peak_MiB"] = static_cast<double>(heap_peak.load() - base_) / (1 << 20);
    }

private:
    std::int64_t base_;
};

// As many entries as a list may hold, each an array of `element` repeated, as many times as fill
// the list's bound.
std::string filled(const std::string& element) {
    const std::size_t entries = api::MAX_SERVERS;
    const std::size_t each = (api::MAX_SERVER_LIST_BYTES - 1) / entries - 3;  // "[", "]" and the comma
    const std::size_t n = (each + 1) / (element.size() + 1);
    std::string entry = "[";
    for (std::size_t i = 0; i < n; ++i) entry += (i ? "," : "") + element;
    entry += "]";
    std::string out = "[";
    for (std::size_t i = 0; i < entries; ++i) out += (i ? "," : "") + entry;
    return out + "]";
}

// Servers as the service describes them, as many as the bound holds.
std::string realistic() {
    std::string out = "[";
    for (int i = 0;; ++i) {
        json s = builtin_server();
        s["id"] = i;
        s["ping_ms"] = 20 + i % 200;
        s["load_pct"] = i % 100;
        s["name"] = "Нидерланды#" + std::to_string(i) + " · 1 GB/s";
        s["short_name"] = "Нидерланды#" + std::to_string(i);
        s["city"] = "Амстердам";
        const std::string text = s.dump();
        if (i == static_cast<int>(api::MAX_SERVERS) || out.size() + text.size() + 2 > api::MAX_SERVER_LIST_BYTES) break;
        out += (i ? "," : "") + text;
    }
    return out + "]";
}

// Servers as the service describes them; entries full of empty objects, the value that costs the
// most to hold; entries full of zeros, the most values; one entry of zeros as deep as entries go,
// the most values of all and the file that indenting would make longest.
enum Shape { REALISTIC, OBJECTS, ZEROS, DEEP };
const char* const SHAPE_NAMES[] = {"realistic", "{}", "0", "deep"};

const std::string& list_text(Shape shape) {
    static std::string texts[4];
    std::string& t = texts[shape];
    if (t.empty()) {
        switch (shape) {
        case REALISTIC: t = realistic(); break;
        case OBJECTS: t = filled("{}"); break;
        case ZEROS: t = filled("0"); break;
        case DEEP: t = testing::densest_list(); break;
        }
    }
    return t;
}

// The shape that a benchmark's argument names, which is also its label.
Shape shape_of(benchmark::State& state) {
    const auto shape = static_cast<Shape>(state.range(0));
    state.SetLabel(SHAPE_NAMES[shape]);
    return shape;
}

// A signed-in program with its device known, whose refresh fetches `shape` from the service.
struct Program {
    explicit Program(Shape shape) {
        std::filesystem::create_directories(dir);
        svc.on("GET", "/api/v1/me", Answer::json(200, R"({"balance_rub":100})"));
        svc.on("GET", "/api/v1/servers", Answer::json(200, list_text(shape)));
        app = std::make_shared<AppState>(dir, dir, dir, testing::fake_api_client(svc), fresh(), System::native(),
                                         runtime);
        app->device.set(json{{"id", 1}});
    }
    ~Program() {
        app.reset();
        std::filesystem::remove_all(dir);
    }
    static Cfg fresh() { return Cfg{"token", "5b1f3c1e-7a2d-4f5e-9c3b-1d2e3f4a5b6c", "split", 1, {builtin_server()}}; }

    std::filesystem::path dir = std::filesystem::temp_directory_path() / "velmorant-refresh-bench";
    FakeService svc;
    runtime::Runtime runtime;
    std::shared_ptr<AppState> app;
};

void check_stored(benchmark::State& state, const Program& p) {
    if (p.app->offline.get() || p.app->cfg.get().servers == ServerList{builtin_server()})
        state.SkipWithError("list not stored");
}

// The refresh that replaces the built-in entry with the list, and so also writes state.json.
void BM_Refresh(benchmark::State& state) {
    const Shape shape = shape_of(state);
    list_text(shape);
    Program p(shape);
    PeakHeap peak;
    for (auto _ : state) {
        state.PauseTiming();
        p.app->cfg.set(Program::fresh());
        state.ResumeTiming();
        refresh_account(*p.app, true);
    }
    check_stored(state, p);
    peak.report(state);
}
BENCHMARK(BM_Refresh)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A refresh while the same list is held: read and compared, nothing written.
void BM_RefreshAgain(benchmark::State& state) {
    const Shape shape = shape_of(state);
    Program p(shape);
    refresh_account(*p.app, true);
    PeakHeap peak;
    for (auto _ : state) refresh_account(*p.app, true);
    check_stored(state, p);
    peak.report(state);
}
BENCHMARK(BM_RefreshAgain)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The list's answer fetched and decoded, and not read as JSON: what the transport takes of the
// refresh.
void BM_Fetch(benchmark::State& state) {
    Program p(shape_of(state));
    for (auto _ : state) {
        auto text = api::api_request(p.app->api, "GET", "/api/v1/servers", "token", std::nullopt, {},
                                     api::MAX_SERVER_LIST_BYTES);
        if (!text) state.SkipWithError("no answer");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Fetch)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same text read by the program's JSON reader, and nothing else.
void BM_Parse(benchmark::State& state) {
    const Shape shape = shape_of(state);
    const std::string& text = list_text(shape);
    PeakHeap peak;
    for (auto _ : state) {
        auto v = util::read_json(text);
        if (!v) state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(v);
    }
    peak.report(state);
}
BENCHMARK(BM_Parse)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The start-up's reading of the file that the refresh wrote.
void BM_LoadCfg(benchmark::State& state) {
    const Shape shape = shape_of(state);
    Program p(shape);
    refresh_account(*p.app, true);
    check_stored(state, p);
    state.counters["file_MiB"] =
        static_cast<double>(std::filesystem::file_size(p.dir / "state.json")) / (1 << 20);
    PeakHeap peak;
    for (auto _ : state) benchmark::DoNotOptimize(load_cfg(p.dir));
    peak.report(state);
}
BENCHMARK(BM_LoadCfg)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The costliest state.json to read that is not refused: as many values as the file may hold, each
// an empty object (the costliest value), the rest of the bound blank.
void BM_LoadCfgCostliestFile(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "velmorant-refresh-bench-file";
    std::filesystem::create_directories(dir);
    {
        std::string text = R"({"iid":"i","mode":"m","servers":[{})";
        for (std::size_t i = 1; i < MAX_STATE_VALUES - 4; ++i) text += ",{}";
        text += "]}";
        text.resize(MAX_STATE_BYTES, ' ');
        std::ofstream(dir / "state.json", std::ios::binary) << text;
    }
    PeakHeap peak;
    for (auto _ : state) {
        const Cfg cfg = load_cfg(dir);
        if (cfg.servers.entries().size() != MAX_STATE_VALUES - 4) state.SkipWithError("file refused");
    }
    peak.report(state);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadCfgCostliestFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
