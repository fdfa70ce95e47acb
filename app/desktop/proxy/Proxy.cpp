#include "desktop/proxy/Proxy.h"

#include "foundation/AppLogger.h"
#include "foundation/CommandRunner.h"
#include "foundation/SystemTools.h"

#include <QRegularExpression>

#include <vector>

namespace system_proxy {

namespace {

QCoro::Task<CommandResult> networksetup(QStringList arguments) {
    // A named spec: GCC destroys a braced temporary inside a co_await expression twice.
    CommandSpec spec{SystemTools::instance().networksetup, std::move(arguments), std::nullopt, Proxy::kRunTimeoutMs};
    co_return co_await CommandRunner::instance().run(std::move(spec));
}

// networksetup reports many refusals with status 0, its "** Error" text after whatever it said
// first ("<service> is not a recognized network service.").
bool wentThrough(const CommandResult &result) {
    const QString error = QStringLiteral("** Error");
    return result.succeeded() && !result.outputText().contains(error) && !result.errorText().contains(error);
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

// "Enabled: Yes", "Server: 127.0.0.1", "Port: 7890", "Authenticated Proxy Enabled: 0", one per
// line.
ProxySetting parseProxy(const QString &output) {
    ProxySetting setting;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const QString value = line.section(QLatin1Char(':'), 1).trimmed();
        if (line.startsWith(QStringLiteral("Enabled:")))
            setting.enabled = value == QStringLiteral("Yes");
        else if (line.startsWith(QStringLiteral("Server:")))
            setting.server = value;
        else if (line.startsWith(QStringLiteral("Port:")))
            setting.port = value.toInt();
        else if (line.startsWith(QStringLiteral("Authenticated Proxy Enabled:")))
            setting.authenticated = value == QStringLiteral("1");
    }
    return setting;
}

// One entry per line, or a sentence saying there is none.
QStringList parseBypass(const QString &output) {
    QStringList domains;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const QString domain = line.trimmed();
        if (!domain.isEmpty() && !domain.startsWith(QStringLiteral("There aren't any bypass domains")))
            domains << domain;
    }
    return domains;
}

// After a header line, each service as "(1) Wi-Fi" ("(*) Bluetooth PAN" for an inactive one) and
// on the next line "(Hardware Port: Wi-Fi, Device: en0)", with no device after "Device:" for a
// service without one; a blank line between two services. The name is everything after "(n) ",
// whatever it holds; the line after it is its port line, whatever a name looks like.
QList<NetworkService> parseServiceOrder(const QString &output) {
    static const QRegularExpression entry(QStringLiteral(R"(^\((\*|[0-9]+)\) (.*)$)"));
    const QString portPrefix = QStringLiteral("(Hardware Port: ");
    const QString deviceLabel = QStringLiteral(", Device: ");
    QList<NetworkService> services;
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = entry.match(lines.at(i));
        if (!match.hasMatch())
            continue;
        NetworkService service{match.captured(2), match.captured(1) != QStringLiteral("*"), {}};
        const QString next = i + 1 < lines.size() ? lines.at(i + 1) : QString();
        if (next.startsWith(portPrefix) && next.endsWith(QLatin1Char(')'))) {
            const qsizetype at = next.lastIndexOf(deviceLabel);
            if (at >= 0)
                service.device = next.mid(at + deviceLabel.size(), next.size() - 1 - at - deviceLabel.size()).trimmed();
            ++i;
        }
        if (!service.name.trimmed().isEmpty())
            services.push_back(service);
    }
    return services;
}

} // namespace

struct Proxy::Ran {
    CommandResult result;
    RunOutcome outcome;
};

QCoro::Task<std::optional<QList<NetworkService>>> Proxy::listServices() {
    const QStringList arguments{QStringLiteral("-listnetworkserviceorder")};
    const CommandResult result = co_await networksetup(arguments);
    if (!wentThrough(result)) {
        AppLogger::getInstance().errorLog(QStringLiteral("获取网络服务列表失败"), LogType::app,
                                          describeFailure(arguments, result));
        co_return std::nullopt;
    }
    co_return parseServiceOrder(result.outputText());
}

QCoro::Task<std::vector<Proxy::Ran>> Proxy::_runTogether(QString service, std::vector<QStringList> runs) {
    auto &log = AppLogger::getInstance();
    std::vector<QCoro::Task<CommandResult>> started;
    started.reserve(runs.size());
    for (const QStringList &arguments : runs)
        started.push_back(networksetup(arguments));
    std::vector<Ran> ran;
    ran.reserve(runs.size());
    for (auto &run : started) {
        CommandResult result = co_await run;
        ran.push_back({std::move(result), RunOutcome::wentThrough});
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (wentThrough(ran[i].result))
            continue;
        // A run stopped at its time-out may have committed its change before it was stopped.
        const bool cutOff = ran[i].result.timedOut;
        log.warning(QStringLiteral("networksetup 运行失败，单独重试一次: ") + describeFailure(runs[i], ran[i].result));
        ran[i].result = co_await networksetup(runs[i]);
        if (wentThrough(ran[i].result))
            continue;
        ran[i].outcome = cutOff || ran[i].result.timedOut ? RunOutcome::unknown : RunOutcome::refused;
        log.errorLog(QStringLiteral("网络服务代理操作失败: ") + service, LogType::app, describeFailure(runs[i], ran[i].result));
    }
    co_return ran;
}

QCoro::Task<std::optional<ServiceProxies>> Proxy::readService(QString service) {
    std::vector<QStringList> reads{{QStringLiteral("-getwebproxy"), service},
                                   {QStringLiteral("-getsecurewebproxy"), service},
                                   {QStringLiteral("-getsocksfirewallproxy"), service},
                                   {QStringLiteral("-getproxybypassdomains"), service}};
    const std::vector<Ran> ran = co_await _runTogether(service, reads);
    for (const Ran &read : ran)
        if (read.outcome != RunOutcome::wentThrough)
            co_return std::nullopt;
    ServiceProxies proxies;
    proxies.web = parseProxy(ran[0].result.outputText());
    proxies.secureWeb = parseProxy(ran[1].result.outputText());
    proxies.socks = parseProxy(ran[2].result.outputText());
    proxies.bypass = parseBypass(ran[3].result.outputText());
    co_return proxies;
}

QCoro::Task<Outcomes> Proxy::apply(QString service, Waves waves) {
    Outcomes outcomes;
    for (std::vector<QStringList> &wave : waves) {
        const std::vector<Ran> ran = co_await _runTogether(service, std::move(wave));
        std::vector<RunOutcome> &waveOutcomes = outcomes.emplace_back();
        for (const Ran &run : ran)
            waveOutcomes.push_back(run.outcome);
    }
    co_return outcomes;
}

} // namespace system_proxy
