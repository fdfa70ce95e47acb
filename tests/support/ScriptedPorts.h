#pragma once

#include "modules/welcome/controllers/PortSelection.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// A probe whose free ports the test decides; every call is recorded.
class ScriptedProbe final : public PortProbe {
public:
    std::set<int> taken;
    int highestFree = 65535;                 // ports above it are taken too
    bool searchesSeeAllFree = false;         // the searches miss what isPortOccupied then finds
    bool throws = false;
    std::vector<std::string> calls;

    bool occupied(int port) const { return taken.count(port) || port > highestFree; }

    QCoro::Task<bool> isPortOccupied(int port) override {
        calls.push_back("test " + std::to_string(port));
        fail();
        co_return occupied(port);
    }
    QCoro::Task<int> getAvailablePort(int startPort) override {
        calls.push_back("first from " + std::to_string(startPort));
        fail();
        for (int port = startPort; port <= 65535; ++port) {
            if (!occupied(port))
                co_return port;
        }
        co_return -1;
    }
    QCoro::Task<QList<int>> getAvailablePorts(int startPort, bool sequential) override {
        calls.push_back(std::string(sequential ? "three in a row from " : "three from ") + std::to_string(startPort));
        fail();
        const auto free = [this](int port) { return searchesSeeAllFree ? port <= 65535 : !occupied(port); };
        QList<int> found;
        for (int port = startPort; port <= 65535 && found.size() < 3; ++port) {
            if (sequential) {
                if (port + 2 <= 65535 && free(port) && free(port + 1) && free(port + 2))
                    co_return QList<int>{port, port + 1, port + 2};
            } else if (free(port)) {
                found << port;
            }
        }
        co_return found;
    }

private:
    void fail() const {
        if (throws)
            throw std::runtime_error("probe failed");
    }
};

// Settings holding the ports a test configures; the writes are recorded.
class TableStore final : public PortStore {
public:
    ConfiguredPorts ports;
    bool ready = true;
    bool canInitialise = true;
    bool writeFails = false;     // a write throws
    bool writeRefused = false;   // a write answers that nothing was saved
    std::vector<PortSet> writes;

    bool initialized() const override { return ready; }
    QCoro::Task<void> initialize() override {
        ready = canInitialise;
        co_return;
    }
    ConfiguredPorts configured() const override { return ports; }
    QCoro::Task<bool> write(PortSet chosen) override {
        if (writeFails)
            throw std::runtime_error("the settings cannot be written");
        if (writeRefused)
            co_return false;
        writes.push_back(chosen);
        co_return true;
    }
};
