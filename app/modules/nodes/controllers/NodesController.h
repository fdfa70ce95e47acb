#pragma once

#include "foundation/Clock.h"
#include "foundation/Observable.h"
#include "models/NodeModel.h"
#include "routes/Controller.h"

#include <QHash>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class ApiService;
class AppConfigManager;
class ClashManager;
class DashboardController;

// The node list of the account, the chosen node and each node's last delay. Choosing a node
// writes it into the dashboard, the preferences and, while the core runs, the core's group.
class NodesController : public Controller {
    Q_OBJECT
public:
    static constexpr qint64 kRunningPollMs = 2000;

    NodesController();
    ~NodesController() override;

    void onInit() override;
    void onClose() override;

    QCoro::Task<void> loadSelectedNode();
    QCoro::Task<void> fetchNodes();
    void updateSelectedNode();
    QCoro::Task<void> refreshNodes();
    void selectNode(const NodeModel &node);
    QCoro::Task<void> testNodeLatency(NodeModel node);
    QCoro::Task<void> testAllNodesLatency();
    static QString getNodeTypeText(const NodeModel &node);

    // The last delay of a node id, nothing when it was never tested.
    std::optional<int> latencyOf(const NodeModel &node) const;

    ApiService &apiService;
    AppConfigManager &appConfigManager;
    ClashManager &clashManager;
    std::shared_ptr<DashboardController> dashboardController;

    Observable<QList<NodeModel>> nodes;
    Observable<bool> isLoading{false};
    Observable<bool> isRefreshing{false};
    Observable<QHash<qint64, int>> latencies;
    Observable<qint64> selectedNodeId{-1};
    Observable<bool> isInitializing{true};
    Observable<bool> isCoreRunning{false};
    // Why the last list the service sent could not be read, in the user's words; empty once a
    // list was read. A fetch that failed otherwise (no answer) leaves it as it was.
    Observable<QString> loadError;

private:
    // A fetch of the list, shown: the node count, or the failure's text when there is no count.
    struct Loaded {
        std::optional<qsizetype> count;
        QString error;
        // The service's list came and was refused: error says why.
        bool refused = false;
    };
    // The message of a failed fetch's snackbar.
    static QString failureMessage(const Loaded &loaded);

    QCoro::Task<void> firstLoad();
    // Nothing when the page closed meanwhile: the controller may be gone.
    QCoro::Task<std::optional<Loaded>> loadNodes();
    void storeLatency(const NodeModel &node, int latency);

    std::unique_ptr<ClockTimer> _runningPoll;
};
