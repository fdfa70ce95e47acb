#pragma once

#include "support/NetworksetupMachine.h"
#include "support/ProxyOrderEvent.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

// The user's side of an order of events around the system proxy: what the user does in System
// Settings to the machine's network services, and every service's settings as the user last
// chose them, against which a clear of the client is checked.
class ProxyOrderUser {
public:
    using Machine = NetworksetupMachine;

    // The user's own local proxy: 127.0.0.1, but never a port of the client.
    static constexpr int kUsersLocalPort = 3128;

    explicit ProxyOrderUser(const Machine &machine) : _machine(machine) {}

    // The machine as the user left it before the client ever ran: a LAN proxy on web and secure
    // web with a bypass list of their own and PAC on; a web proxy set up but switched off; a
    // service that is not active.
    void plant();
    // Plays one of the user's steps on the machine; the line for the order's trace, empty when the
    // step had nothing to act on.
    QString step(const ProxyOrderEvent &event);

    const std::vector<Machine::Service> &choice() const { return _choice; }
    // The service a pick names: picks wrap around the services there are.
    const Machine::Service &chosen(int pick) const { return _choice[static_cast<std::size_t>(pick) % _choice.size()]; }
    std::optional<Machine::Service> onMachine(const QString &name) const;

    // The state a give-back the client began and has not seen through is to leave this proxy of
    // the service in (kind: web, secure web, SOCKS), as the client's record says; none when none.
    std::function<std::optional<Machine::Proxy>(const Machine::Service &, int kind)> pendingGiveBack;

    // A proxy pointing at a port of the client.
    static bool pointsAtClient(const Machine::Proxy &proxy);
    // Whether the service on the machine holds the user's choice.
    static bool asChosen(const Machine::Service &chosen, const Machine::Service &actual);

private:
    Machine::Service &chosenToChange(int pick) { return _choice[static_cast<std::size_t>(pick) % _choice.size()]; }

    const Machine &_machine;
    std::vector<Machine::Service> _choice;
};
