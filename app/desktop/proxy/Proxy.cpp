#include "desktop/proxy/Proxy.h"

#include "foundation/AppLogger.h"
#include "foundation/CommandRunner.h"
#include "foundation/SystemTools.h"

#include <vector>

namespace system_proxy {

namespace {

QCoro::Task<CommandResult> networksetup(QStringList arguments) {
    // A named spec: GCC destroys a braced temporary inside a co_await expression twice.
    CommandSpec spec{SystemTools::instance().networksetup, std::move(arguments), std::nullopt, Proxy::kRunTimeoutMs};
    co_return co_await CommandRunner::instance().run(std::move(spec));
}

QString describeFailure(const QStringList &arguments, const CommandResult &result) {
    QString what = QStringLiteral("networksetup ") + arguments.join(QLatin1Char(' '));
    if (!result.started())
        return what + QStringLiteral(" 无法启动: ") + result.startError;
    if (result.timedOut)
        return what + QStringLiteral(" 超时");
    return what + QStringLiteral(" 退出码 ") + QString::number(result.exitCode) + QStringLiteral(", 输出: ") +
           (result.outputText() + result.errorText()).trimmed();
}

} // namespace

QCoro::Task<std::optional<QStringList>> Proxy::_listNetworkServices() {
    const QStringList arguments{QStringLiteral("-listallnetworkservices")};
    const CommandResult result = co_await networksetup(arguments);
    if (!result.succeeded()) {
        AppLogger::getInstance().errorLog(QStringLiteral("获取网络服务列表失败"), LogType::app,
                                          describeFailure(arguments, result));
        co_return std::nullopt;
    }
    QStringList services;
    for (const QString &line : result.outputText().split(QLatin1Char('\n'))) {
        // The header and every disabled service carry an asterisk; a blank line is no service.
        if (line.contains(QLatin1Char('*')) || line.trimmed().isEmpty())
            continue;
        services << line;
    }
    co_return services;
}

QCoro::Task<bool> Proxy::_runAll(QString service, std::vector<QStringList> runs) {
    std::vector<QCoro::Task<CommandResult>> started;
    started.reserve(runs.size());
    for (const QStringList &arguments : runs)
        started.push_back(networksetup(arguments));
    bool allSucceeded = true;
    for (std::size_t i = 0; i < started.size(); ++i) {
        const CommandResult result = co_await started[i];
        if (!result.succeeded()) {
            allSucceeded = false;
            AppLogger::getInstance().errorLog(QStringLiteral("设置网络服务代理失败: ") + service, LogType::app,
                                              describeFailure(runs[i], result));
        }
    }
    co_return allSucceeded;
}

QCoro::Task<bool> Proxy::startProxy(int port, QStringList bypass) {
    _failed.clear();
    const auto services = co_await _listNetworkServices();
    if (!services)
        co_return false;
    const QString host = QStringLiteral("127.0.0.1");
    const QString portText = QString::number(port);
    for (qsizetype i = 0; i < services->size(); ++i) {
        const QString &service = services->at(i);
        std::vector<QStringList> runs{
            {QStringLiteral("-setwebproxystate"), service, QStringLiteral("on")},
            {QStringLiteral("-setwebproxy"), service, host, portText},
            {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("on")},
            {QStringLiteral("-setsecurewebproxy"), service, host, portText},
            {QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("on")},
            {QStringLiteral("-setsocksfirewallproxy"), service, host, portText},
        };
        // networksetup takes one argument per bypass entry; a single comma-joined argument would
        // become one bogus entry and send local traffic through the proxy.
        runs.push_back(QStringList{QStringLiteral("-setproxybypassdomains"), service} + bypass);
        const bool ok = co_await _runAll(service, std::move(runs));
        if (!ok) {
            _failed = QStringList{service};
            // All or nothing: the caller reports the proxy as off, so no service may be left
            // pointing at the core, the one that failed half-way included.
            AppLogger::getInstance().warning(QStringLiteral("系统代理设置未完成，还原已设置的网络服务"));
            const QStringList reached = services->first(i + 1);
            const QStringList failing = _failed;
            co_await _switchOff(reached);
            _failed = failing;
            co_return false;
        }
    }
    co_return true;
}

QCoro::Task<bool> Proxy::stopProxy() {
    _failed.clear();
    const auto services = co_await _listNetworkServices();
    if (!services)
        co_return false;
    const bool allOff = co_await _switchOff(*services);
    co_return allOff;
}

QCoro::Task<std::optional<QStringList>> Proxy::servicesProxiedTo(QString host, QList<int> ports) {
    const auto services = co_await _listNetworkServices();
    if (!services)
        co_return std::nullopt;
    QStringList pointing;
    for (const QString &service : *services) {
        // The three reads of one service go out together, as the runs of a set do.
        std::vector<QStringList> reads;
        std::vector<QCoro::Task<CommandResult>> started;
        for (const char *option : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"}) {
            reads.push_back(QStringList{QString::fromLatin1(option), service});
            started.push_back(networksetup(reads.back()));
        }
        bool pointsAtUs = false;
        for (std::size_t i = 0; i < started.size(); ++i) {
            const QStringList &arguments = reads[i];
            const CommandResult result = co_await started[i];
            if (!result.succeeded()) {
                AppLogger::getInstance().errorLog(QStringLiteral("读取网络服务代理失败: ") + service, LogType::app,
                                                  describeFailure(arguments, result));
                co_return std::nullopt;
            }
            // "Enabled: Yes", "Server: 127.0.0.1", "Port: 7890", one per line.
            bool enabled = false;
            QString server;
            int port = 0;
            for (const QString &line : result.outputText().split(QLatin1Char('\n'))) {
                const QString value = line.section(QLatin1Char(':'), 1).trimmed();
                if (line.startsWith(QStringLiteral("Enabled:")))
                    enabled = value == QStringLiteral("Yes");
                else if (line.startsWith(QStringLiteral("Server:")))
                    server = value;
                else if (line.startsWith(QStringLiteral("Port:")))
                    port = value.toInt();
            }
            if (enabled && server == host && ports.contains(port))
                pointsAtUs = true;
        }
        if (pointsAtUs)
            pointing << service;
    }
    co_return pointing;
}

QCoro::Task<bool> Proxy::stopProxyOf(QStringList services) {
    const bool allOff = co_await _switchOff(std::move(services));
    co_return allOff;
}

QCoro::Task<bool> Proxy::_switchOff(QStringList services) {
    _failed.clear();
    bool allSucceeded = true;
    for (const QString &service : services) {
        std::vector<QStringList> runs{
            {QStringLiteral("-setautoproxystate"), service, QStringLiteral("off")},
            {QStringLiteral("-setwebproxystate"), service, QStringLiteral("off")},
            {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("off")},
            {QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("off")},
            // "Empty" is networksetup's word for clearing the list; an empty argument is not.
            {QStringLiteral("-setproxybypassdomains"), service, QStringLiteral("Empty")},
        };
        const bool ok = co_await _runAll(service, std::move(runs));
        if (!ok)
            _failed << service;
        allSucceeded = allSucceeded && ok;
    }
    co_return allSucceeded;
}

} // namespace system_proxy
