#pragma once

#include <QList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

// The three local listener ports of the core.
struct PortSet {
    int http = 0;
    int socks = 0;
    int mixed = 0;

    bool operator==(const PortSet &) const = default;
};

// The ports the settings hold; any of them may be missing.
struct ConfiguredPorts {
    std::optional<int> http;
    std::optional<int> socks;
    std::optional<int> mixed;
};

// Answers whether local ports are free; PortUtils in the client.
class PortProbe {
public:
    virtual ~PortProbe() = default;
    virtual QCoro::Task<bool> isPortOccupied(int port) = 0;
    // The lowest free port from startPort up, or -1.
    virtual QCoro::Task<int> getAvailablePort(int startPort) = 0;
    // Up to three free ports from startPort up, ascending; fewer when not enough are free.
    virtual QCoro::Task<QList<int>> getAvailablePorts(int startPort, bool sequential) = 0;

    // PortUtils, the probe of the running client.
    static std::unique_ptr<PortProbe> system();
};

// Where the chosen ports are kept; AppConfigManager in the client.
class PortStore {
public:
    virtual ~PortStore() = default;
    virtual bool initialized() const = 0;
    virtual QCoro::Task<void> initialize() = 0;
    virtual ConfiguredPorts configured() const = 0;
    // Writes the three ports in one change of the settings; true when they were saved.
    virtual QCoro::Task<bool> write(PortSet ports) = 0;

    // The settings store of the running client.
    static std::unique_ptr<PortStore> settings();
};

// Chooses free ports for the core's HTTP, SOCKS and mixed listeners at start-up and stores them:
// the configured ones while they are free, else three found from 7890 up. It never fails: every
// error ends in the configured (or default) ports being stored, unless the store cannot even be
// initialised, when nothing is written; a store that fails that last write is logged, never thrown.
class PortSelection {
public:
    static constexpr PortSet kDefaults{7890, 7891, 7892};
    static constexpr int kSearchStart = 7890;
    static constexpr int kMaxRounds = 3;

    PortSelection(PortProbe &probe, PortStore &store) : _probe(probe), _store(store) {}

    // One selection. retryCount counts the rounds of this run and is left at 0 when it ends; a
    // chosen port found taken again starts another round, and from the third round on the
    // configured-or-default ports are stored without searching.
    QCoro::Task<void> run(int &retryCount);

private:
    enum class Outcome { done, retry };
    QCoro::Task<Outcome> round(int roundNumber);
    QCoro::Task<bool> writeConfiguredOrDefault();
    // Writes the ports and logs savedLine only when they were saved.
    QCoro::Task<bool> save(PortSet ports, QString savedLine);
    QCoro::Task<PortSet> fallbackPorts();

    PortProbe &_probe;
    PortStore &_store;
};
