// The client's memory from sign-in to a running proxy with a node list of N ordinary nodes (the
// four kinds of the service stand-in's list, about 350 bytes each in the answer, each a proxy), against the
// stand-in service and core as real processes, on the dashboard controller and the real engine,
// each figure above the client just before the sign-in:
//   - peak_MB: the highest resident set (VmHWM) from the sign-in to the running proxy;
//   - signin_kept_MB, running_kept_MB: the heap still in use (mallinfo2) after the sign-in's node
//     fetch, and once the proxy runs (the profile written, the configuration sent to the core);
//   - running_resident_MB: the resident set once the proxy runs, with what the allocator kept of
//     what was freed;
//   - profile_MB: the profile's size.
// The resident figures depend on what the allocator held before: run one size per process,
// from the release or ci build:
//   build/ci/bench/NodeListMemoryBench --benchmark_filter=/10000/

#include "BenchSupport.h"
#include "foundation/PathManager.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "network/ApiService.h"
#include "settings/AppConfigManager.h"
#include "support/DashboardFixture.h"
#include "support/EventWait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <benchmark/benchmark.h>

namespace {

using Json = nlohmann::ordered_json;

constexpr double kMB = 1024.0 * 1024.0;

// The highest resident set since the last resetPeak, in bytes.
double peakResident() {
    QFile in(QStringLiteral("/proc/self/status"));
    if (!in.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : in.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() * 1024.0;
    return 0;
}

// Starts a new peak: the highest resident set from here on.
void resetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// N nodes of the four kinds the service stand-in serves, each with its own id, name and host.
Json ordinaryNodes(int count) {
    QFile file(QStringLiteral(RUVENA_SOURCE_DIR "/tools/service-standin/nodes.json"));
    file.open(QIODevice::ReadOnly);
    const Json kinds = Json::parse(file.readAll().toStdString());
    Json nodes = Json::array();
    for (int i = 0; i < count; ++i) {
        Json node = kinds[static_cast<std::size_t>(i) % kinds.size()];
        node["id"] = 1000 + i;
        node["name"] = node["name"].get<std::string>() + " #" + std::to_string(i);
        node["host"] = "n" + std::to_string(i) + "." + node["host"].get<std::string>();
        // Every node a proxy of the profile: the stand-in's "ss" node is of no protocol the core
        // is given.
        if (node["type"] == "ss")
            node["type"] = "shadowsocks";
        nodes.push_back(std::move(node));
    }
    return nodes;
}

class NodeListMemory : public DashboardFixture {
public:
    void TestBody() override {}

    void run(benchmark::State &state, int count) {
        SetUp();
        serveMixedPort(true);
        bootCore();
        dashboard->onInit();
        driveUntil([&] { return !dashboard->isInitializing(); });
        service.setRecord(QStringLiteral("nodes"), ordinaryNodes(count));

        // What the bench itself freed (the list it made for the stand-in) is handed back, so the
        // client's figures start from what it holds.
        malloc_trim(0);
        const double before = double(heapInUse());
        const double residentBefore = double(residentBytes());
        resetPeak();
        // As the sign-in page does: the sign-in, then the node list.
        waitForTask(ApiService::instance().login(kEmail, kPassword));
        waitForTask(ApiService::instance().fetchNodes());
        state.counters["nodes"] = static_cast<double>(AppConfigManager::getInstance().nodeList.get().size());
        state.counters["signin_kept_MB"] = (double(heapInUse()) - before) / kMB;
        pressStartUntilRunning();
        state.counters["running_kept_MB"] = (double(heapInUse()) - before) / kMB;
        state.counters["running_resident_MB"] = (double(residentBytes()) - residentBefore) / kMB;
        state.counters["peak_MB"] = (peakResident() - residentBefore) / kMB;
        const QFileInfo profile(QDir(PathManager::getInstance().mihomoPath()).filePath(QStringLiteral("profiles/tarnel.yaml")));
        state.counters["profile_MB"] = static_cast<double>(profile.size()) / kMB;
        if (!dashboard->isProxyRunning())
            state.SkipWithError("the proxy did not start");
        stopAndSettle();
        TearDown();
    }
};

void BM_SignInToRunningProxy(benchmark::State &state) {
    for (auto _ : state) {
        NodeListMemory bench;
        bench.run(state, static_cast<int>(state.range(0)));
    }
}
BENCHMARK(BM_SignInToRunningProxy)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return runBenchmarks(argc, argv, BenchApplication::widgets); }
