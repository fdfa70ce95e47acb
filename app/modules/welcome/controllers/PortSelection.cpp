#include "modules/welcome/controllers/PortSelection.h"

#include "desktop/proxy/PortUtils.h"
#include "foundation/AppLogger.h"
#include "foundation/ErrorText.h"
#include "settings/AppConfigManager.h"

#include <QStringList>

#include <algorithm>
#include <set>

namespace {

void info(const QString &message) {
    AppLogger::getInstance().infoLog(message, LogType::app);
}

void warning(const QString &message) {
    AppLogger::getInstance().warningLog(message, LogType::app);
}

void error(const QString &message, std::exception_ptr failure) {
    AppLogger::getInstance().errorLog(message, LogType::app, errorText(failure));
}

QString shown(const std::optional<int> &port) {
    return port ? QString::number(*port) : QStringLiteral("null");
}

class PortUtilsProbe final : public PortProbe {
public:
    QCoro::Task<bool> isPortOccupied(int port) override {
        const bool occupied = co_await PortUtils::getInstance().isPortOccupied(port);
        co_return occupied;
    }
    QCoro::Task<int> getAvailablePort(int startPort) override {
        const int port = co_await PortUtils::getInstance().getAvailablePort(startPort);
        co_return port;
    }
    QCoro::Task<QList<int>> getAvailablePorts(int startPort, bool sequential) override {
        QList<int> ports = co_await PortUtils::getInstance().getAvailablePorts(startPort, PortUtils::kMaxPort, sequential);
        co_return ports;
    }
};

class SettingsPortStore final : public PortStore {
public:
    bool initialized() const override { return AppConfigManager::getInstance().initialized(); }

    QCoro::Task<void> initialize() override {
        co_await AppConfigManager::getInstance().initialize();
    }

    ConfiguredPorts configured() const override {
        const AppConfigModel &config = AppConfigManager::getInstance().config();
        const auto port = [](const std::optional<std::int64_t> &value) -> std::optional<int> {
            if (!value || *value < PortUtils::kMinPort || *value > PortUtils::kMaxPort)
                return std::nullopt;
            return static_cast<int>(*value);
        };
        return {port(config.port), port(config.socksPort), port(config.mixedPort)};
    }

    QCoro::Task<bool> write(PortSet ports) override {
        AppConfigManager::PartialConfig changes;
        changes.port = ports.http;
        changes.socksPort = ports.socks;
        changes.mixedPort = ports.mixed;
        const bool saved = co_await AppConfigManager::getInstance().updatePartialConfig(std::move(changes));
        co_return saved;
    }
};

} // namespace

std::unique_ptr<PortProbe> PortProbe::system() {
    return std::make_unique<PortUtilsProbe>();
}

std::unique_ptr<PortStore> PortStore::settings() {
    return std::make_unique<SettingsPortStore>();
}

QCoro::Task<void> PortSelection::run(int &retryCount) {
    while (true) {
        if (retryCount >= kMaxRounds) {
            warning(QStringLiteral("端口检测重试次数已达最大值(3次)，将使用配置或默认端口"));
            retryCount = 0;
            // The start-up goes on with whatever the settings hold, even when they cannot be written.
            try {
                co_await writeConfiguredOrDefault();
            } catch (...) {
                error(QStringLiteral("设置默认端口时也出错"), std::current_exception());
            }
            co_return;
        }
        ++retryCount;
        std::exception_ptr failure;
        try {
            const Outcome outcome = co_await round(retryCount);
            if (outcome == Outcome::retry)
                continue;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            error(QStringLiteral("检测和设置端口时出错"), failure);
            try {
                const bool saved = co_await writeConfiguredOrDefault();
                if (saved)
                    info(QStringLiteral("出错后已使用配置或默认端口"));
            } catch (...) {
                error(QStringLiteral("设置默认端口时也出错"), std::current_exception());
            }
        }
        retryCount = 0;
        co_return;
    }
}

QCoro::Task<PortSelection::Outcome> PortSelection::round(int roundNumber) {
    if (!_store.initialized()) {
        info(QStringLiteral("AppConfigManager 未初始化，正在初始化..."));
        co_await _store.initialize();
        if (!_store.initialized()) {
            warning(QStringLiteral("AppConfigManager 初始化失败，将使用默认端口配置"));
            co_return Outcome::done;
        }
    }

    const ConfiguredPorts configured = _store.configured();
    const PortSet candidates{configured.http.value_or(kDefaults.http), configured.socks.value_or(kDefaults.socks),
                             configured.mixed.value_or(kDefaults.mixed)};
    info(QStringLiteral("AppConfigManager中的端口配置 - 混合端口: %1, HTTP端口: %2, SOCKS5端口: %3")
             .arg(candidates.mixed)
             .arg(candidates.http)
             .arg(candidates.socks));

    const QList<std::pair<int, QString>> checks{{candidates.mixed, QStringLiteral("混合端口 ")},
                                                {candidates.http, QStringLiteral("HTTP端口 ")},
                                                {candidates.socks, QStringLiteral("SOCKS5端口 ")}};
    bool anyOccupied = false;
    for (const auto &[port, label] : checks) {
        const bool occupied = co_await _probe.isPortOccupied(port);
        if (occupied) {
            info(QStringLiteral("配置的") + label + QString::number(port) + QStringLiteral(" 已被占用"));
            anyOccupied = true;
            break;
        }
    }
    if (!anyOccupied) {
        info(QStringLiteral("配置的端口都可用，直接使用这些端口"));
        co_await save(candidates, QStringLiteral("已确认使用配置的端口"));
        co_return Outcome::done;
    }

    info(QStringLiteral("当前端口配置 - 混合端口: %1, HTTP端口: %2, SOCKS5端口: %3")
             .arg(shown(configured.mixed), shown(configured.http), shown(configured.socks)));

    const bool allConfigured = configured.http && configured.socks && configured.mixed;
    if (allConfigured) {
        bool stillOccupied = false;
        for (const auto &[port, label] : checks) {
            const bool occupied = co_await _probe.isPortOccupied(port);
            if (occupied) {
                info(label + QString::number(port) + QStringLiteral(" 已被占用"));
                stillOccupied = true;
            }
        }
        if (!stillOccupied) {
            info(QStringLiteral("当前端口配置有效，无需更改"));
            co_return Outcome::done;
        }
    }

    info(QStringLiteral("需要") + (allConfigured ? QStringLiteral("更新") : QStringLiteral("初始化")) +
         QStringLiteral("端口配置"));

    QList<int> found = co_await _probe.getAvailablePorts(kSearchStart, true);
    if (found.size() < 3) {
        info(QStringLiteral("无法获取连续的可用端口，尝试获取不连续端口"));
        found = co_await _probe.getAvailablePorts(kSearchStart, false);
    }

    if (found.size() >= 3) {
        found = found.mid(0, 3);
        std::sort(found.begin(), found.end());
        const PortSet chosen{found[0], found[1], found[2]};
        const QList<std::pair<int, QString>> assigned{{chosen.mixed, QStringLiteral("分配的混合端口 ")},
                                                      {chosen.http, QStringLiteral("分配的HTTP端口 ")},
                                                      {chosen.socks, QStringLiteral("分配的SOCKS5端口 ")}};
        bool taken = false;
        for (const auto &[port, label] : assigned) {
            const bool occupied = co_await _probe.isPortOccupied(port);
            if (occupied) {
                warning(label + QString::number(port) + QStringLiteral(" 已被占用，需要重新分配"));
                taken = true;
            }
        }
        if (taken) {
            info(QStringLiteral("重新尝试获取可用端口 (重试次数: %1)").arg(roundNumber));
            co_return Outcome::retry;
        }
        info(QStringLiteral("已找到可用端口 - 混合端口: %1, HTTP: %2, SOCKS5: %3")
                 .arg(chosen.mixed)
                 .arg(chosen.http)
                 .arg(chosen.socks));
        co_await save(chosen, QStringLiteral("端口配置已更新，混合端口设置为: ") + QString::number(chosen.mixed));
        co_return Outcome::done;
    }

    warning(QStringLiteral("无法找到足够的可用端口，尝试使用备选端口"));
    const PortSet chosen = co_await fallbackPorts();
    co_await save(chosen, QStringLiteral("已设置备选端口配置"));
    co_return Outcome::done;
}

// One port at a time, each the first free one from 7890 that the others did not take. The core
// cannot listen twice on one port, so a pick that repeats an earlier one is replaced by the lowest
// port from 7890 that is not chosen yet.
QCoro::Task<PortSet> PortSelection::fallbackPorts() {
    std::set<int> chosen;
    const auto distinct = [&chosen](int port) {
        if (chosen.count(port)) {
            port = kSearchStart;
            while (chosen.count(port))
                ++port;
        }
        chosen.insert(port);
        return port;
    };
    const auto taken = [&chosen](int port) { return port == -1 || chosen.count(port) > 0; };

    int mixed = co_await _probe.getAvailablePort(kSearchStart);
    if (mixed == -1)
        mixed = kDefaults.mixed;
    mixed = distinct(mixed);
    info(QStringLiteral("为混合端口选择: ") + QString::number(mixed));

    int http = co_await _probe.getAvailablePort(kSearchStart);
    if (taken(http)) {
        http = co_await _probe.getAvailablePort(kSearchStart + 1);
        if (taken(http))
            http = kDefaults.http;
    }
    http = distinct(http);
    info(QStringLiteral("为HTTP端口选择: ") + QString::number(http));

    int socks = co_await _probe.getAvailablePort(kSearchStart);
    if (taken(socks)) {
        socks = co_await _probe.getAvailablePort(kSearchStart + 2);
        if (taken(socks))
            socks = kDefaults.socks;
    }
    socks = distinct(socks);
    info(QStringLiteral("为SOCKS端口选择: ") + QString::number(socks));

    co_return PortSet{http, socks, mixed};
}

QCoro::Task<bool> PortSelection::writeConfiguredOrDefault() {
    if (!_store.initialized())
        co_await _store.initialize();
    const ConfiguredPorts configured = _store.configured();
    const PortSet ports{configured.http.value_or(kDefaults.http), configured.socks.value_or(kDefaults.socks),
                        configured.mixed.value_or(kDefaults.mixed)};
    const bool saved =
        co_await save(ports, QStringLiteral("已使用配置或默认端口: 混合端口=%1, HTTP=%2, SOCKS=%3")
                                 .arg(ports.mixed)
                                 .arg(ports.http)
                                 .arg(ports.socks));
    co_return saved;
}

QCoro::Task<bool> PortSelection::save(PortSet ports, QString savedLine) {
    const bool saved = co_await _store.write(ports);
    if (saved)
        info(savedLine);
    else
        warning(QStringLiteral("端口配置保存失败"));
    co_return saved;
}
