#include "BenchCore.h"
#include "BenchSupport.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "engine/service/ControlLineReader.h"
#include "foundation/PathManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// One action answered by the stand-in core, started as the client starts the real one.
void BM_ActionRoundTrip(benchmark::State &state) {
    QTemporaryDir root;
    if (!installStandinCore(root, state))
        return;
    auto &paths = PathManager::getInstance();
    auto &service = ClashService::getInstance();
    if (!QCoro::waitFor(service.startup(paths.mihomoPath(), 3))) {
        state.SkipWithError("the core did not start");
        return;
    }

    std::vector<double> samples;
    QElapsedTimer timer;
    for (auto _ : state) {
        timer.start();
        const ActionResult result = QCoro::waitFor(service.invokeAction(ActionMethod::getTraffic));
        const double us = static_cast<double>(timer.nsecsElapsed()) / 1000.0;
        state.SetIterationTime(us / 1e6);
        samples.push_back(us);
        benchmark::DoNotOptimize(result);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    QCoro::waitFor(service.shutdown());
    ClashService::resetForTests();
    ProcessManager::resetForTests();
    paths.resetForTests();
}
BENCHMARK(BM_ActionRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

// A connections reply of about size MiB, as the core sends it: one line.
std::string connectionsReply(std::size_t bytes) {
    Json connections = Json::array();
    std::string line;
    for (int n = 0;; ++n) {
        Json metadata = Json::object();
        metadata["network"] = "tcp";
        metadata["type"] = "HTTPS";
        metadata["sourceIP"] = "192.168.1.20";
        metadata["destinationIP"] = "142.250.72.14";
        metadata["sourcePort"] = std::to_string(50000 + n % 10000);
        metadata["destinationPort"] = "443";
        metadata["host"] = "host" + std::to_string(n) + ".example.com";
        metadata["processPath"] = "/Applications/Safari.app/Contents/MacOS/Safari";
        Json connection = Json::object();
        connection["id"] = "5f0c7b1e-0000-4000-8000-" + std::to_string(100000000000LL + n);
        connection["metadata"] = metadata;
        connection["upload"] = n * 100;
        connection["download"] = n * 1000;
        connection["start"] = "2025-03-01T09:05:07.042Z";
        connection["chains"] = Json::array({"节点 A", "Proxy"});
        connection["rule"] = "Match";
        connection["rulePayload"] = "";
        connections.push_back(std::move(connection));
        if (n % 256 == 0) {
            Json data = Json::object();
            data["connections"] = connections;
            Json reply = Json::object();
            reply["method"] = "getConnections";
            reply["data"] = data;
            reply["id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
            line = reply.dump() + "\n";
            if (line.size() >= bytes)
                return line;
        }
    }
}

void BM_FrameConnectionsReply(benchmark::State &state) {
    const std::string reply = connectionsReply(static_cast<std::size_t>(state.range(0)) * 1024 * 1024);
    constexpr std::size_t kChunk = 64 * 1024;
    for (auto _ : state) {
        ControlLineReader reader(ClashService::kMaxLineBytes);
        int objects = 0;
        for (std::size_t offset = 0; offset < reply.size(); offset += kChunk) {
            const auto length = static_cast<qsizetype>(std::min(kChunk, reply.size() - offset));
            reader.feed(QByteArrayView(reply.data() + offset, length), [&](const ControlLineReader::Line &line) {
                ++objects;
                benchmark::DoNotOptimize(line.bytes.size());
            });
        }
        if (objects != 1)
            state.SkipWithError("the reply was not framed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
    state.counters["reply_MiB"] = static_cast<double>(reply.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FrameConnectionsReply)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

// A line of many whole values that never becomes one object (a core that writes objects without
// line feeds, or garbage), as the socket hands it over in reads of 4 KiB; the line feed comes last.
void BM_FrameLineOfManyValues(benchmark::State &state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
    std::string line;
    line.reserve(bytes + 16);
    while (line.size() < bytes)
        line += R"({"a":1})";
    line += '\n';
    constexpr std::size_t kRead = 4096;
    for (auto _ : state) {
        ControlLineReader reader(static_cast<qsizetype>(bytes) * 2);
        for (std::size_t offset = 0; offset < line.size(); offset += kRead) {
            const auto length = static_cast<qsizetype>(std::min(kRead, line.size() - offset));
            reader.feed(QByteArrayView(line.data() + offset, length), [](const ControlLineReader::Line &) {});
        }
        state.counters["parsed_MiB"] = static_cast<double>(reader.bytesParsed()) / (1024.0 * 1024.0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_FrameLineOfManyValues)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

// The JSON library's own share of the figure above: one parse of the same line, no framing.
void BM_ParseConnectionsReply(benchmark::State &state) {
    const std::string reply = connectionsReply(static_cast<std::size_t>(state.range(0)) * 1024 * 1024);
    for (auto _ : state) {
        Json parsed = Json::parse(reply.begin(), reply.end() - 1, nullptr, false);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_ParseConnectionsReply)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return runBenchmarks(argc, argv, BenchApplication::core); }
