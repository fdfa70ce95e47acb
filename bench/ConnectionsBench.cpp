#include "BenchCore.h"
#include "BenchSupport.h"
#include "engine/manager/ClashManager.h"
#include "engine/service/ClashService.h"
#include "foundation/Clock.h"
#include "foundation/PathManager.h"
#include "modules/connections/controllers/ConnectionsController.h"
#include "modules/connections/views/ConnectionsView.h"
#include "modules/connections/widgets/ConnectionCard.h"
#include "routes/DependencyContainer.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLayout>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

constexpr qsizetype kChunk = 64 * 1024;

// The data of a connections reply of about bytes: the core's map with its "connections".
std::string connectionsData(std::size_t bytes) {
    std::string out = R"({"downloadTotal":1,"uploadTotal":2,"connections":[)";
    for (int n = 0; out.size() < bytes; ++n) {
        Json metadata = {{"network", "tcp"},        {"type", "HTTPS"},
                         {"sourceIP", "192.168.1.20"}, {"destinationIP", "142.250.72.14"},
                         {"sourcePort", std::to_string(50000 + n % 10000)},
                         {"destinationPort", "443"}, {"host", "host" + std::to_string(n) + ".example.com"},
                         {"processPath", "/Applications/Safari.app/Contents/MacOS/Safari"}};
        Json connection = {{"id", "5f0c7b1e-0000-4000-8000-" + std::to_string(100000000000LL + n)},
                           {"metadata", metadata},
                           {"upload", n * 100},
                           {"download", n * 1000},
                           {"start", "2025-03-01T09:05:07.042123456+08:00"},
                           {"chains", {"节点 A", "Proxy"}},
                           {"rule", "Match"},
                           {"rulePayload", ""}};
        if (n > 0)
            out += ',';
        out += connection.dump();
    }
    out += R"(],"memory":0})";
    return out;
}

// The core's end of the control socket, in this process: answers every action at once and the
// connections request with the prepared reply, written in 64 KiB chunks.
class FakeCore {
public:
    explicit FakeCore(const QString &path) {
        _socket.connectToServer(path);
        _socket.waitForConnected(3000);
        QObject::connect(&_socket, &QLocalSocket::readyRead, &_socket, [this] { read(); });
    }
    void setConnectionsData(std::string data) { _data = std::move(data); }

private:
    void read() {
        _buffer += _socket.readAll();
        qsizetype end;
        while ((end = _buffer.indexOf('\n')) >= 0) {
            const Json request = Json::parse(_buffer.left(end).toStdString(), nullptr, false);
            _buffer.remove(0, end + 1);
            if (!request.is_object())
                continue;
            const std::string method = request.value("method", "");
            const std::string id = request.value("id", "");
            std::string line;
            if (method == "getConnections")
                line = R"({"method":"getConnections","data":)" + _data + R"(,"id":")" + id + "\"}\n";
            else
                line = Json({{"method", method}, {"data", true}, {"id", id}}).dump() + "\n";
            for (std::size_t at = 0; at < line.size(); at += kChunk) {
                _socket.write(line.data() + at, qint64(std::min<std::size_t>(kChunk, line.size() - at)));
                _socket.flush();
            }
        }
    }

    QLocalSocket _socket;
    QByteArray _buffer;
    std::string _data;
};

struct Page {
    std::shared_ptr<ConnectionsController> controller;
    std::unique_ptr<ConnectionsView> view;
};

Page showPage() {
    DependencyContainer::instance().clear();
    Page page;
    page.controller = DependencyContainer::instance().put(std::make_shared<ConnectionsController>());
    page.view = std::make_unique<ConnectionsView>();
    page.view->resize(500, 860);
    page.view->show();
    QCoreApplication::processEvents();
    return page;
}

// A reply of size MB, from the request to the page's 40 rows laid out.
void BM_SnapshotToRows(benchmark::State &state) {
    auto &service = ClashService::getInstance();
    service.allowSameUserPeersForTests(true);
    service.setInitializedForTests(true);
    FakeCore core(service.socketPath());
    QElapsedTimer wait;
    wait.start();
    while (!service.isConnected() && wait.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!QCoro::waitFor(ClashManager::getInstance().startClash())) {
        state.SkipWithError("the manager did not start");
        return;
    }
    const std::string data = connectionsData(std::size_t(state.range(0)) * 1024 * 1024);
    core.setConnectionsData(data);
    Page page = showPage();

    StepTimes times;
    for (auto _ : state) {
        const double ms = times.time([&] {
            QCoro::waitFor(page.controller->refreshConnections());
            page.view->syncNow();
            for (ConnectionCard *card : page.view->cards())
                card->ensurePolished();
            page.view->layout()->activate();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        });
        state.SetIterationTime(ms / 1000.0);
        if (page.view->cards().size() != 40)
            state.SkipWithError("the page does not show 40 rows");
    }
    state.counters["p50_ms"] = times.median();
    state.counters["reply_MiB"] = double(data.size()) / (1024.0 * 1024.0);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    page.view.reset();
    DependencyContainer::instance().clear();
    ClashManager::getInstance().resetForTests();
    ClashService::resetForTests();
}
BENCHMARK(BM_SnapshotToRows)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU time of this thread: on a shared machine wall time also counts the waits for a core.
qint64 threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The stand-in core holding range(0) connections and pushing a new one every 2 ms for 10 s,
// the page shown: the time per event, the longest gap between turns of the event loop, the
// longest paint of the page, and the share of one CPU the client spent.
void BM_EventsWithThePageShown(benchmark::State &state) {
    QTemporaryDir root;
    if (!installStandinCore(root, state))
        return;
    auto &paths = PathManager::getInstance();
    const QString scenario = root.filePath(QStringLiteral("scenario.json"));
    QFile file(scenario);
    file.open(QIODevice::WriteOnly);
    file.write(Json({{"initialConnections", state.range(0)}, {"eventIntervalMs", 2}}).dump().c_str());
    file.close();
    qputenv("CORE_STANDIN_SCENARIO", scenario.toUtf8());

    auto &service = ClashService::getInstance();
    auto &manager = ClashManager::getInstance();
    if (!QCoro::waitFor(service.startup(paths.mihomoPath(), 3)) || !QCoro::waitFor(manager.startClash())) {
        state.SkipWithError("the core did not start");
        return;
    }
    Page page = showPage();
    int events = 0;
    QObject counter;
    QObject::connect(&service, &ClashService::messageStream, &counter, [&](const ControlMessage &m) {
        events += m.method() == QLatin1String("message");
    });
    qint64 longestGapNs = 0;
    qint64 longestPaintNs = 0;
    qint64 paintNs = 0;
    int paints = 0;
    for (auto _ : state) {
        // A 4 ms timer that fires late shows how long the loop was held (a zero timer would keep
        // the loop spinning and count as the client's CPU).
        constexpr qint64 kTickMs = 4;
        QElapsedTimer turn;
        turn.start();
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
            longestGapNs = std::max(longestGapNs, turn.nsecsElapsed() - kTickMs * 1000000);
            turn.restart();
        });
        ticker.start(kTickMs);
        QTimer painter;
        QObject::connect(&painter, &QTimer::timeout, &painter, [&] {
            const qint64 before = threadCpuNs();
            page.view->repaint();
            const qint64 spent = threadCpuNs() - before;
            longestPaintNs = std::max(longestPaintNs, spent);
            paintNs += spent;
            ++paints;
        });
        painter.start(16);
        events = 0;
        const double cpuBefore = processCpuMs() / 1000.0;
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu = processCpuMs() / 1000.0 - cpuBefore;
        state.SetIterationTime(double(wall.elapsed()) / 1000.0);
        state.counters["events"] = events;
        state.counters["us_per_event"] = events > 0 ? cpu * 1e6 / events : 0;
        // The same without the frames painted (the bench paints one every 16 ms).
        state.counters["us_per_event_unpainted"] = events > 0 ? (cpu - double(paintNs) / 1e9) * 1e6 / events : 0;
        state.counters["avg_paint_ms"] = paints > 0 ? double(paintNs) / 1e6 / paints : 0;
        state.counters["cpu_share"] = cpu / (double(wall.elapsed()) / 1000.0);
        state.counters["longest_gap_ms"] = double(longestGapNs) / 1e6;
        state.counters["longest_paint_ms"] = double(longestPaintNs) / 1e6;
        state.counters["rows"] = double(page.view->cards().size());
    }
    page.view.reset();
    DependencyContainer::instance().clear();
    QCoro::waitFor(service.shutdown());
    manager.resetForTests();
    ClashService::resetForTests();
    paths.resetForTests();
}
BENCHMARK(BM_EventsWithThePageShown)->Arg(50)->Arg(500)->Arg(5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv) { return runBenchmarks(argc, argv, BenchApplication::widgets); }
