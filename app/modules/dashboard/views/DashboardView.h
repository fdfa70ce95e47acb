#pragma once

#include <QWidget>

#include <memory>

class DashboardController;
class IndeterminateBar;
class NodeSelector;
class PowerButton;
class ProxyControlPanel;
class QScrollArea;
class QStackedLayout;
class ServiceStatusWidget;
class TrafficMonitor;
class WrappedText;

// The first tab of the home page: the account card, the link tiles, the power card, the node
// strip and, while the proxy runs, the control panel, the traffic card and the version line.
// Built once per show; each piece follows the controller values it shows and updates alone.
class DashboardView : public QWidget {
    Q_OBJECT
public:
    explicit DashboardView(QWidget *parent = nullptr);
    ~DashboardView() override;

    DashboardController &controller() const { return *_controller; }

    // The pieces, for tests.
    QWidget *loadingLayout() const { return _loading; }
    QScrollArea *contentArea() const { return _content; }
    IndeterminateBar *loadingBar() const { return _loadingBar; }
    WrappedText *emailText() const { return _email; }
    WrappedText *expiryText() const { return _expiry; }
    WrappedText *usageText() const { return _usage; }
    PowerButton *powerButton() const { return _power; }
    ServiceStatusWidget *statusPill() const { return _status; }
    WrappedText *statusLine() const { return _statusLine; }
    NodeSelector *nodeSelector() const { return _node; }
    QWidget *runningBlock() const { return _running; }
    ProxyControlPanel *controlPanel() const { return _panel; }
    TrafficMonitor *trafficMonitor() const { return _traffic; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void build();
    QWidget *buildLoading();
    QScrollArea *buildContent();
    QWidget *buildAccountCard(QWidget *parent);
    QWidget *buildLinkTiles(QWidget *parent);
    QWidget *buildPowerCard(QWidget *parent);
    QWidget *buildNodeCard(QWidget *parent);
    QWidget *buildRunningBlock(QWidget *parent);

    void showPower();
    void showStatusPill();
    void showStatusLine();
    void showNode();
    void showPanel();
    void showAccount();
    void showUsage();

    std::shared_ptr<DashboardController> _controller;
    bool _shownOnce = false;

    QStackedLayout *_pages = nullptr;
    QWidget *_loading = nullptr;
    IndeterminateBar *_loadingBar = nullptr;
    QScrollArea *_content = nullptr;
    WrappedText *_email = nullptr;
    WrappedText *_expiry = nullptr;
    WrappedText *_usage = nullptr;
    PowerButton *_power = nullptr;
    ServiceStatusWidget *_status = nullptr;
    QWidget *_statusLineBox = nullptr;
    WrappedText *_statusLine = nullptr;
    NodeSelector *_node = nullptr;
    QWidget *_running = nullptr;
    ProxyControlPanel *_panel = nullptr;
    TrafficMonitor *_traffic = nullptr;
};
