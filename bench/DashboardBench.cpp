#include "BenchSupport.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "foundation/PathManager.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/dashboard/views/DashboardView.h"
#include "routes/DependencyContainer.h"
#include "support/DashboardFixture.h"
#include "support/DashboardStates.h"
#include "support/EventWait.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <benchmark/benchmark.h>

#include <functional>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// The dashboard fixture outside a test: the stand-in service and engine, the controller, and
// the page over it at the window's size.
class DashboardBench : public DashboardFixture {
public:
    void TestBody() override {}

    void open() {
        SetUp();
        DependencyContainer::instance().put(std::shared_ptr<DashboardController>(dashboard.get(), [](DashboardController *) {}),
                                            DependencyContainer::Lifetime::permanent);
        view = std::make_unique<DashboardView>();
        view->resize(500, 920);
        view->show();
        exposed = QTest::qWaitForWindowExposed(view.get());
    }

    void close() {
        view.reset();
        DependencyContainer::instance().clear();
        TearDown();
    }

    // The running page as the user sees it after a start, scrolled to the traffic card.
    void showRunning() {
        setRunningHealthy(*dashboard);
        scrollToEnd();
    }

    void scrollToEnd() {
        deliverPending();
        QScrollBar *bar = view->contentArea()->verticalScrollBar();
        bar->setValue(bar->maximum());
        deliverPending();
    }

    // Real time from here on: the polls run at their own pace.
    void useRealClock() { clockScope.reset(); }
    bool bootCoreNow() { return QCoro::waitFor(ClashService::getInstance().startup(PathManager::getInstance().mihomoPath(), 3)); }
    void serveMixed() { serveMixedPort(true); }
    DashboardController &controller() { return *dashboard; }
    int statusPolls() const {
        return static_cast<int>(everyLogLine.filter(QStringLiteral("状态检查 - 期望运行")).size());
    }

    std::unique_ptr<DashboardView> view;
    bool exposed = false;
};

// One traffic update of the four strings, set and painted.
void BM_TrafficUpdatePainted(benchmark::State &state) {
    DashboardBench bench;
    bench.open();
    bench.showRunning();
    DashboardController &c = bench.controller();
    const QString speeds[2][2] = {{QStringLiteral("1.5 KB/s"), QStringLiteral("23.4 MB/s")}, {QStringLiteral("1023 B/s"), QStringLiteral("1.2 MB/s")}};
    const QString totals[2][2] = {{QStringLiteral("12.50 MB"), QStringLiteral("1.20 GB")}, {QStringLiteral("12.51 MB"), QStringLiteral("1.21 GB")}};
    int turn = 0;
    for (auto _ : state) {
        turn ^= 1;
        c.uploadSpeed.set(speeds[turn][0]);
        c.downloadSpeed.set(speeds[turn][1]);
        c.totalUpload.set(totals[turn][0]);
        c.totalDownload.set(totals[turn][1]);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    bench.close();
}
BENCHMARK(BM_TrafficUpdatePainted)->Unit(benchmark::kMicrosecond);

// A full paint of the running page at 500×920.
void BM_RunningPageFullPaint(benchmark::State &state) {
    DashboardBench bench;
    bench.open();
    bench.showRunning();
    bench.view->contentArea()->verticalScrollBar()->setValue(0);
    for (auto _ : state)
        bench.view->repaint();
    bench.close();
}
BENCHMARK(BM_RunningPageFullPaint)->Unit(benchmark::kMicrosecond);

// User and system time of a process from /proc, in milliseconds.
double cpuMsOf(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Fields 14 and 15 of the line, counted after the command name.
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs the event loop for seconds of wall time and reports the client's and the core's CPU
// milliseconds per second, and how many status polls ran meanwhile.
void measureIdle(benchmark::State &state, int seconds, const std::function<int()> &statusPolls) {
    const int pollsBefore = statusPolls();
    const double selfBefore = processCpuMs();
    const qint64 corePid = ProcessManager::getInstance().childPid();
    const double coreBefore = cpuMsOf(corePid);
    QElapsedTimer wall;
    wall.start();
    // One wake-up at the end, so the measuring itself costs nothing in between.
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double elapsedS = static_cast<double>(wall.elapsed()) / 1000.0;
    state.SetIterationTime(elapsedS);
    state.counters["client_cpu_ms_per_s"] = (processCpuMs() - selfBefore) / elapsedS;
    state.counters["core_cpu_ms_per_s"] = (cpuMsOf(corePid) - coreBefore) / elapsedS;
    state.counters["status_polls"] = statusPolls() - pollsBefore;
}

// The client with the page shown on the stand-in core, in real time: the running page with its
// 1 s and 3 s polls (arg 1), or the stopped page (arg 0).
void BM_IdleCpu(benchmark::State &state) {
    const bool running = state.range(0) == 1;
    const int seconds = static_cast<int>(state.range(1));
    DashboardBench bench;
    bench.open();
    bench.useRealClock();
    bench.serveMixed();
    if (!bench.bootCoreNow()) {
        state.SkipWithError("the core did not start");
        bench.close();
        return;
    }
    DashboardController &c = bench.controller();
    c.onInit();
    waitUntil([&] { return !c.isInitializing(); }, 15000);
    if (running) {
        c.startProxy();
        if (!waitUntil([&] { return c.isProxyRunning() && !c.serviceStatusText().isEmpty(); }, 30000)) {
            state.SkipWithError("the proxy did not start");
            bench.close();
            return;
        }
        bench.scrollToEnd();
    }
    // Let the start's own work (system proxy, first polls) settle before measuring.
    waitUntil([] { return false; }, 4000, 50);
    for (auto _ : state)
        measureIdle(state, seconds, [&] { return bench.statusPolls(); });
    if (running) {
        c.stopProxy();
        waitUntil([&] { return c.proxyStatusText() == QStringLiteral("已停止"); }, 15000);
    }
    bench.close();
}
BENCHMARK(BM_IdleCpu)->Args({1, 60})->Args({0, 20})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}

int main(int argc, char **argv) { return runBenchmarks(argc, argv, BenchApplication::widgets); }
