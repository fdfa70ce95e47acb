#include "PageBenchMain.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/nodes/controllers/NodesController.h"
#include "modules/nodes/views/NodesView.h"
#include "modules/nodes/widgets/NodeCard.h"
#include "network/HttpClient.h"
#include "routes/DependencyContainer.h"

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// A subscription of count nodes, named as the service names them: a flag, a place and a number.
QList<NodeModel> subscription(int count) {
    static const char *const places[] = {"🇭🇰 香港", "🇯🇵 日本", "🇺🇸 美国", "🇸🇬 新加坡", "🇹🇼 台湾", "🇬🇧 英国"};
    QList<NodeModel> nodes;
    for (int i = 0; i < count; ++i) {
        NodeModel node;
        node.id = i + 1;
        node.name = QStringLiteral("%1 %2").arg(QString::fromUtf8(places[i % 6])).arg(i + 1, 2, 10, QLatin1Char('0'));
        node.type = i % 3 == 0 ? QStringLiteral("trojan") : QStringLiteral("v2ray");
        node.vless = i % 2;
        node.leables = i % 4 == 0 ? QStringLiteral("流媒体 | 1x") : QString();
        nodes.append(node);
    }
    return nodes;
}

// Delivers what the last change left pending: layouts, updates and the paint of what shows.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// The page at the window's size over a controller that asks no service: the list is handed in.
struct Page {
    Page() {
        DependencyContainer::instance().clear();
        // No server: a fetch the page starts on its own fails at once instead of going out.
        HttpClient::instance().resetForTests({});
        DependencyContainer::instance().put(std::make_shared<DashboardController>(), DependencyContainer::Lifetime::permanent);
        controller = DependencyContainer::instance().put(std::make_shared<NodesController>());
        // The running-flag poll would flip the test controls back every 2 s.
        controller->onClose();
        view = std::make_unique<NodesView>();
        view->resize(500, 920);
        view->show();
        settle();
    }
    ~Page() {
        view.reset();
        controller.reset();
        DependencyContainer::instance().clear();
    }

    std::shared_ptr<NodesController> controller;
    std::unique_ptr<NodesView> view;
};

void storeLatency(NodesController &c, qint64 id, int delay) {
    c.latencies.update([&](QHash<qint64, int> &all) { all.insert(id, delay); });
}

// The list arriving with range(0) nodes, until its cards are laid out and the first screen painted.
void BM_OpenWithNodes(benchmark::State &state) {
    const QList<NodeModel> nodes = subscription(int(state.range(0)));
    std::vector<double> samples;
    for (auto _ : state) {
        Page page;
        page.controller->isCoreRunning.set(true);
        QElapsedTimer timer;
        timer.start();
        page.controller->nodes.set(nodes);
        const double tSet = double(timer.nsecsElapsed()) / 1e6;
        page.controller->isInitializing.set(false);
        settle();
        const double tSettle = double(timer.nsecsElapsed()) / 1e6;
        page.view->repaint();
        state.counters["set_ms"] = tSet;
        state.counters["settle_ms"] = tSettle - tSet;
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
        if (page.view->cards().size() != std::size_t(nodes.size()))
            state.SkipWithError("not every node has its card");
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2];
}
BENCHMARK(BM_OpenWithNodes)->Arg(200)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// One delay result stored while the list of range(0) nodes shows, until the page has painted it.
void BM_OneDelayResult(benchmark::State &state) {
    Page page;
    const int count = int(state.range(0));
    page.controller->isCoreRunning.set(true);
    page.controller->nodes.set(subscription(count));
    page.controller->isInitializing.set(false);
    settle();
    int turn = 0;
    for (auto _ : state) {
        // Nodes spread over the whole list, on screen and off it, each result a new one.
        const qint64 id = 1 + (qint64(turn) * 37) % count;
        storeLatency(*page.controller, id, 40 + turn % 400);
        settle();
        ++turn;
    }
}
BENCHMARK(BM_OneDelayResult)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The UI side of "测试所有节点延迟" over range(0) nodes: every card's result in turn, each
// delivered and painted before the next, as the one-at-a-time test hands them in.
void BM_TestAllUiWork(benchmark::State &state) {
    const int count = int(state.range(0));
    for (auto _ : state) {
        Page page;
        page.controller->isCoreRunning.set(true);
        page.controller->nodes.set(subscription(count));
        page.controller->isInitializing.set(false);
        settle();
        QElapsedTimer timer;
        timer.start();
        for (int id = 1; id <= count; ++id) {
            storeLatency(*page.controller, id, id % 7 == 0 ? -1 : 30 + id % 350);
            settle();
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_TestAllUiWork)->Arg(200)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return runPageBenchmarks(argc, argv); }
