#include "BenchSupport.h"
#include "network/HttpTransport.h"
#include "network/TransportException.h"
#include "support/EventWait.h"
#include "support/ServiceStandin.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

const QString kVersion = QStringLiteral("/api/client/v3/version");

// A field of /proc/self/status in KiB.
long long statusKiB(const char *field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Sets the process's peak resident size back to what it holds now.
void resetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// One request as the client's UI thread runs it, pinged every 10 ms: the longest the thread
// was held between two pings, how much memory the request took at its peak, and how it ended.
struct Figures {
    double stallMs = 0;
    double peakMiB = 0;
    double seconds = 0;
    bool refused = false;
};

Figures measure(HttpTransport &transport, const QString &url) {
    Figures figures;
    QElapsedTimer sincePing;
    qint64 longestGap = 0;
    QTimer ping;
    ping.setInterval(10);
    QObject::connect(&ping, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sincePing.restart());
    });
    resetPeak();
    const long long before = statusKiB("VmRSS:");
    QElapsedTimer whole;
    whole.start();
    sincePing.start();
    ping.start();
    try {
        auto request = transport.send(QUrl(url), HttpRequest{"GET", kVersion, {}, std::nullopt, {}, std::nullopt});
        const HttpResponse response = finishTask(std::move(request), 120000, 10);
        // What a caller does next: the body not being the answer, it is refused there.
        figures.refused = !response.body.is_object();
    } catch (const TransportException &) {
        figures.refused = true;
    }
    ping.stop();
    figures.seconds = double(whole.elapsed()) / 1000.0;
    figures.stallMs = double(std::max<qint64>(0, longestGap - 10));
    figures.peakMiB = double(statusKiB("VmHWM:") - before) / 1024.0;
    return figures;
}

void report(benchmark::State &state, const Figures &figures) {
    state.counters["ui_stall_ms"] = figures.stallMs;
    state.counters["peak_MiB"] = figures.peakMiB;
    state.counters["request_s"] = figures.seconds;
    state.counters["refused"] = figures.refused ? 1 : 0;
}

// An answer of that many MiB of spaces before the usual one, sent at loopback speed.
void BM_HugeAnswer(benchmark::State &state) {
    ServiceStandin standin({QStringLiteral("http")});
    if (!standin.isRunning()) {
        state.SkipWithError("service stand-in not built");
        return;
    }
    standin.huge(0, kVersion, state.range(0) * 1024 * 1024);
    HttpTransport transport;
    Figures worst;
    for (auto _ : state) {
        const Figures figures = measure(transport, standin.url(0));
        worst.stallMs = std::max(worst.stallMs, figures.stallMs);
        worst.peakMiB = std::max(worst.peakMiB, figures.peakMiB);
        worst.seconds = std::max(worst.seconds, figures.seconds);
        worst.refused = figures.refused;
    }
    report(state, worst);
}
BENCHMARK(BM_HugeAnswer)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond);

// The usual answer trickled in at one byte per 100 ms: how long the request holds its caller.
void BM_TrickledAnswer(benchmark::State &state) {
    ServiceStandin standin({QStringLiteral("http")});
    if (!standin.isRunning()) {
        state.SkipWithError("service stand-in not built");
        return;
    }
    standin.trickle(0, kVersion, 100);
    HttpTransport transport;
    for (auto _ : state)
        report(state, measure(transport, standin.url(0)));
}
BENCHMARK(BM_TrickledAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return runBenchmarks(argc, argv, BenchApplication::core); }
