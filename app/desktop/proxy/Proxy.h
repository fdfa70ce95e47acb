#pragma once

#include "desktop/proxy/ProxyPlatform.h"

#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

struct CommandResult;

namespace system_proxy {

// The system proxy through networksetup. Every run of one service's change, read or write, goes
// out together with the others of its wave; on a Mac each run locks and commits the same network
// preferences, and a run that lost that race fails. So a run that failed (a non-zero status, or
// the tool's own "** Error" text, which it prints with status 0) is tried once more on its own
// once the others have ended, before it counts as failed.
class Proxy final : public ProxyPlatform {
public:
    static constexpr int kRunTimeoutMs = 5000;

    QCoro::Task<std::optional<QList<NetworkService>>> listServices() override;
    QCoro::Task<std::optional<ServiceProxies>> readService(QString service) override;
    QCoro::Task<Outcomes> apply(QString service, Waves waves) override;

private:
    // A run's last result, and what became of it over its tries.
    struct Ran;
    // Each run in the order given; failed runs retried once, one at a time.
    QCoro::Task<std::vector<Ran>> _runTogether(QString service, std::vector<QStringList> runs);
};

} // namespace system_proxy
