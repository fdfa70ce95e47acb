#pragma once

// The stand-in core's mixed port: a loopback SOCKS5 and HTTP proxy that reaches every target
// directly, so the client's traffic really flows and the counters it shows are real bytes.
// Everything runs in the stand-in's one poll loop; no socket ever blocks.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

class Relay {
public:
    using Json = nlohmann::ordered_json;

    struct Counters {
        long long up = 0;
        long long down = 0;
    };

    // Asked once per connection, when it is established: the chain its record shows.
    std::function<Json()> chains;
    // "request" when a connection is established or its counters moved, "close" when it ends.
    std::function<void(const std::string &type, const Json &record)> onEvent;

    Relay();
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    // Loopback only, whatever the configuration says about the LAN: the stand-in must never
    // offer the machine's connections to its neighbours.
    bool listen(int port, std::string &error);
    void stopListening();
    int port() const { return _port; }

    void addPollFds(std::vector<pollfd> &fds) const;
    // Called for every ready descriptor; one that is not the relay's is ignored.
    void handle(int fd, short revents);
    // Once a second: "request" events for connections whose counters moved since the last one.
    void reportProgress();

    bool close(const std::string &id);
    void closeAll();
    Json records() const;

    // Bytes since the previous call (the client asks once a second: a speed).
    Counters takeSinceLast();
    Counters totals() const { return _totals; }
    void resetTotals() { _totals = {}; }

private:
    struct Connection;

    void accept();
    void step(Connection &c, int fd, short revents);
    void readHandshake(Connection &c);
    void parseSocksGreeting(Connection &c);
    void parseSocksRequest(Connection &c);
    void parseHttpHeader(Connection &c);
    void dial(Connection &c, const std::string &host, int port);
    void connected(Connection &c);
    void refuse(Connection &c, int error);
    void fail(Connection &c, const std::string &reply);
    void pump(Connection &c);
    void finish(Connection &c);
    Json record(const Connection &c) const;

    int _listener = -1;
    int _port = 0;
    std::map<int, std::shared_ptr<Connection>> _byFd;
    std::vector<std::shared_ptr<Connection>> _connections;
    Counters _totals;
    Counters _sinceLast;
};
