// Configuration generation, its JSON text and its YAML profile text for 10, 1 000 and 10 000
// nodes. "bytes_peak" is the most heap the operation held at once beyond what was allocated
// before it started (every allocation, Qt's included, passes through malloc).

#include "engine/config/ConfigGenerator.h"
#include "engine/config/NodeAdapter.h"
#include "foundation/AppLogger.h"
#include "models/AppConfigModel.h"
#include "models/NodeModel.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <malloc.h>
#include <vector>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);
}

namespace {

// Counted only while peakOf() runs, so the timed loops pay nothing for it. The benchmarks run
// on one thread.
bool counting = false;
long long heapInUse = 0;
long long heapPeak = 0;

void allocated(void *pointer) {
    if (!counting || !pointer)
        return;
    heapInUse += static_cast<long long>(malloc_usable_size(pointer));
    if (heapInUse > heapPeak)
        heapPeak = heapInUse;
}

void released(void *pointer) {
    if (counting && pointer)
        heapInUse -= static_cast<long long>(malloc_usable_size(pointer));
}

} // namespace

extern "C" {
void *malloc(size_t size) {
    void *pointer = __libc_malloc(size);
    allocated(pointer);
    return pointer;
}
void *calloc(size_t count, size_t size) {
    void *pointer = __libc_calloc(count, size);
    allocated(pointer);
    return pointer;
}
void *realloc(void *pointer, size_t size) {
    released(pointer);
    void *moved = __libc_realloc(pointer, size);
    allocated(moved ? moved : (size ? pointer : nullptr));
    return moved;
}
void free(void *pointer) {
    released(pointer);
    __libc_free(pointer);
}
}

namespace {

// Heap held at the peak of fn beyond what was in use when it started (frees of older blocks
// count against it, as they make room).
template<typename Fn>
long long peakOf(Fn &&fn) {
    heapInUse = 0;
    heapPeak = 0;
    counting = true;
    fn();
    counting = false;
    return heapPeak;
}

std::vector<NodeModel> serviceNodes(int count) {
    std::vector<NodeModel> nodes;
    nodes.reserve(count);
    for (int i = 0; i < count; ++i) {
        NodeModel node;
        node.id = 1000 + i;
        node.name = QStringLiteral("节点 %1 香港").arg(i);
        node.host = QStringLiteral("node%1.example.net").arg(i);
        node.port = 443;
        node.udp = 1;
        switch (i % 4) {
        case 0:
            node.type = QStringLiteral("shadowsocks");
            node.method = QStringLiteral("chacha20-ietf-poly1305");
            node.passwd = QStringLiteral("password-%1").arg(i);
            break;
        case 1:
            node.type = QStringLiteral("vmess");
            node.uuid = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b3%1").arg(i, 4, 10, QLatin1Char('0'));
            node.v2_net = QStringLiteral("ws");
            node.v2_path = QStringLiteral("/ray");
            node.v2_host = QStringLiteral("cdn.example.net");
            node.v2_tls = QStringLiteral("tls");
            break;
        case 2:
            node.type = QStringLiteral("v2ray");
            node.vless = 1;
            node.uuid = QStringLiteral("3c5e8a1f-1d2e-4f60-8a7b-9c0d1e2f%1").arg(i, 4, 10, QLatin1Char('0'));
            node.v2_sni = QStringLiteral("www.apple.com");
            node.public_key = QStringLiteral("Zx2vQ3nC0b1c5lP7sGx1Z2yT9wVq8uHj4kRmN6eF0aB");
            node.short_id = QStringLiteral("6ba85179e30d4fc2");
            break;
        default:
            node.type = QStringLiteral("trojan");
            node.passwd = QStringLiteral("trojan-%1").arg(i);
            node.sni = QStringLiteral("node%1.example.net").arg(i);
            break;
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

struct Input {
    explicit Input(int count) : nodes(serviceNodes(count)), settings(AppConfigModel::createDefault()) {
        AppLogger::getInstance().setConsoleSink([](const QString &) {});
    }
    clash::ClashConfig generate() const {
        return NodeAdapter::getInstance().convertToClashConfig(nodes, settings, QStringLiteral("1001"));
    }
    std::vector<NodeModel> nodes;
    AppConfigModel settings;
};

void report(benchmark::State &state, long long peak) {
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
    state.counters["bytes_peak"] = static_cast<double>(peak);
    // Rate and invert: elapsed time / (value * iterations), so value = nodes / 1e9 gives ns per node.
    state.counters["ns_per_node"] =
        benchmark::Counter(static_cast<double>(state.range(0)) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Generate(benchmark::State &state) {
    const Input input(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(input.generate());
    report(state, peakOf([&] { benchmark::DoNotOptimize(input.generate()); }));
}

void BM_JsonText(benchmark::State &state) {
    const Input input(static_cast<int>(state.range(0)));
    const clash::ClashConfig config = input.generate();
    for (auto _ : state)
        benchmark::DoNotOptimize(config.toJson().dump());
    report(state, peakOf([&] { benchmark::DoNotOptimize(config.toJson().dump()); }));
}

void BM_YamlText(benchmark::State &state) {
    const Input input(static_cast<int>(state.range(0)));
    const clash::ClashConfig config = input.generate();
    for (auto _ : state)
        benchmark::DoNotOptimize(ConfigGenerator::toYaml(config.toJson()));
    report(state, peakOf([&] { benchmark::DoNotOptimize(ConfigGenerator::toYaml(config.toJson())); }));
}

// What a configuration load costs from the node list: generation and both texts.
void BM_NodesToJsonText(benchmark::State &state) {
    const Input input(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(input.generate().toJson().dump());
    report(state, peakOf([&] { benchmark::DoNotOptimize(input.generate().toJson().dump()); }));
}

void BM_NodesToYamlText(benchmark::State &state) {
    const Input input(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ConfigGenerator::toYaml(input.generate().toJson()));
    report(state, peakOf([&] { benchmark::DoNotOptimize(ConfigGenerator::toYaml(input.generate().toJson())); }));
}

} // namespace

BENCHMARK(BM_Generate)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_JsonText)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_YamlText)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_NodesToJsonText)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_NodesToYamlText)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
