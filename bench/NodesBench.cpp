// The nodes page with the node list of a subscription of 1 000 to 25 000 nodes, at the window's
// size under Qt's offscreen platform: the list opened until its first screen is painted, one delay
// result until its row is repainted, the whole list scrolled a window at a time with the time of
// each frame, and the page's memory over the same page without nodes. The page is read only
// through what any list of cards has (its cards, its scroll bar), so the same file measures a page
// that makes a card per node.

#include "BenchSupport.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/nodes/controllers/NodesController.h"
#include "modules/nodes/views/NodesView.h"
#include "modules/nodes/widgets/NodeCard.h"
#include "network/HttpClient.h"
#include "routes/DependencyContainer.h"
#include "widgets/PullToRefresh.h"

#include <QScrollArea>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <memory>
#include <utility>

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
        controller->isCoreRunning.set(true);
        view = std::make_unique<NodesView>();
        view->resize(500, 920);
        view->show();
        deliverPending();
        paintFrame(view.get());
    }
    ~Page() {
        view.reset();
        controller.reset();
        DependencyContainer::instance().clear();
        deliverPending();
    }

    // The list arriving from the service, until the first screen of it is painted.
    void show(const QList<NodeModel> &nodes) {
        controller->nodes.set(nodes);
        controller->isInitializing.set(false);
        deliverPending();
        paintFrame(view.get());
    }
    QScrollBar *bar() const { return view->listArea()->scrollArea()->verticalScrollBar(); }
    int cards() const { return int(view->findChildren<NodeCard *>().size()); }

    std::shared_ptr<NodesController> controller;
    std::unique_ptr<NodesView> view;
};

void storeLatency(NodesController &c, qint64 id, int delay) {
    c.latencies.update([&](QHash<qint64, int> &all) { all.insert(id, delay); });
}

// The list of range(0) nodes arriving, until its first screen is painted.
void BM_OpenWithNodes(benchmark::State &state) {
    const QList<NodeModel> nodes = subscription(int(state.range(0)));
    StepTimes times;
    for (auto _ : state) {
        Page page;
        state.SetIterationTime(times.time([&] { page.show(nodes); }) / 1000.0);
        state.counters["cards"] = page.cards();
    }
    times.report(state, "open");
}
BENCHMARK(BM_OpenWithNodes)->Arg(1000)->Arg(10000)->Arg(25000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// One delay result stored while the list of range(0) nodes shows, until the page has repainted:
// for a node in view (range(1) 1), whose status changes colour at every result, or out of view (0).
void BM_OneDelayResult(benchmark::State &state) {
    const int count = int(state.range(0));
    const bool inView = state.range(1) == 1;
    Page page;
    page.show(subscription(count));
    // Green, light green, orange, red, time-out: each result changes what the card shows.
    static const int delays[] = {40, 150, 250, 350, -1};
    int turn = 0;
    for (auto _ : state) {
        const qint64 id = inView ? 1 + turn % 5 : count - turn % 5;
        storeLatency(*page.controller, id, delays[(turn / 5) % 5]);
        deliverPending();
        ++turn;
    }
}
BENCHMARK(BM_OneDelayResult)
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({25000, 1})
    ->Args({10000, 0})
    ->Unit(benchmark::kMicrosecond);

// The list of range(0) nodes scrolled from the top to the end a window at a time, each frame
// delivered and painted as the window paints it: the longest frame is the longest the page
// stands still under the user's hand.
void BM_ScrollWholeList(benchmark::State &state) {
    const int count = int(state.range(0));
    for (auto _ : state) {
        Page page;
        page.show(subscription(count));
        QScrollBar *bar = page.bar();
        StepTimes frames;
        int most = page.cards();
        const double cpuBefore = processCpuMs();
        while (bar->value() < bar->maximum()) {
            frames.time([&] {
                bar->setValue(bar->value() + bar->pageStep());
                deliverPending();
            });
            most = std::max(most, page.cards());
        }
        state.SetIterationTime(frames.total() / 1000.0);
        frames.report(state, "frame");
        state.counters["frames"] = double(frames.count());
        // What a frame costs the process, whatever else the machine runs.
        state.counters["frame_cpu_ms"] = (processCpuMs() - cpuBefore) / double(std::max<std::size_t>(frames.count(), 1));
        state.counters["cards_at_most"] = most;
    }
}
BENCHMARK(BM_ScrollWholeList)->Arg(1000)->Arg(10000)->Arg(25000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the page with range(0) nodes holds over the same page without any: the heap it took and
// the memory the process grew by, the list itself included; and the list alone, the part no
// view can save. Run one size per process: memory a freed page left is taken again unseen.
void BM_PageMemory(benchmark::State &state) {
    const int count = int(state.range(0));
    for (auto _ : state) {
        Page page;
        const long long heap = heapInUse();
        const long long resident = residentBytes();
        QList<NodeModel> nodes = subscription(count);
        state.counters["list_MB"] = double(heapInUse() - heap) / 1e6;
        page.show(std::exchange(nodes, {}));
        state.counters["heap_MB"] = double(heapInUse() - heap) / 1e6;
        state.counters["rss_MB"] = double(residentBytes() - resident) / 1e6;
    }
}
BENCHMARK(BM_PageMemory)->Arg(1000)->Arg(10000)->Arg(25000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The UI side of "测试所有节点延迟" over range(0) nodes: every card's result in turn, each
// delivered and painted before the next, as the one-at-a-time test hands them in.
void BM_TestAllUiWork(benchmark::State &state) {
    const int count = int(state.range(0));
    for (auto _ : state) {
        Page page;
        page.show(subscription(count));
        StepTimes results;
        for (int id = 1; id <= count; ++id)
            results.time([&] {
                storeLatency(*page.controller, id, id % 7 == 0 ? -1 : 30 + id % 350);
                deliverPending();
            });
        state.SetIterationTime(results.total() / 1000.0);
        results.report(state, "result");
    }
}
BENCHMARK(BM_TestAllUiWork)->Arg(200)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return runBenchmarks(argc, argv, BenchApplication::widgets); }
