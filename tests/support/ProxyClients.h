#pragma once

// Traffic through a mixed port, as a browser or a command-line tool would send it: SOCKS5 and
// HTTP CONNECT clients and a loopback target server, all with plain blocking sockets and
// bounded waits, so a test can push a known number of bytes through the stand-in core.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP connection of the test; closes itself.
class TestSocket {
public:
    TestSocket() = default;
    explicit TestSocket(int fd) : _fd(fd) {}
    ~TestSocket();
    TestSocket(TestSocket &&other) noexcept : _fd(other._fd) { other._fd = -1; }
    TestSocket &operator=(TestSocket &&other) noexcept;

    // Connects to 127.0.0.1:port; an invalid socket when nobody listens.
    static TestSocket connectTo(std::uint16_t port);

    bool valid() const { return _fd >= 0; }
    int fd() const { return _fd; }
    bool sendAll(const std::string &bytes);
    // Exactly n bytes, or fewer when the peer ends or timeoutMs passes without a byte.
    std::string receive(std::size_t n, int timeoutMs = 5000);
    // Everything up to the peer's end; false when it has not ended within timeoutMs.
    bool waitForEnd(int timeoutMs, std::string *rest = nullptr);
    void close();

private:
    int _fd = -1;
};

// SOCKS5 without authentication. The reply code of the request, or -1 when the stand-in
// answered the greeting with something other than "no authentication".
struct SocksReply {
    int method = -1;
    int code = -1;
};
SocksReply socks5Greeting(TestSocket &socket, const std::string &methods = std::string(1, '\0'));
// address: "127.0.0.1", "::1" or a name; command 1 is CONNECT, 2 BIND.
SocksReply socks5Connect(TestSocket &socket, const std::string &address, std::uint16_t port, int command = 1);
// An HTTP CONNECT; the status code of the answer (0 when none came).
int httpConnect(TestSocket &socket, const std::string &authority);

// A loopback server the tests send their traffic to. Every connection gets `send` bytes
// (spread over `sendOverMs`, when given) and, with `echo`, everything it sends back; what
// each connection received is kept.
class LoopbackTarget {
public:
    struct Plan {
        std::size_t send = 0;
        int sendOverMs = 0;
        bool echo = false;
        bool ipv6 = false;
    };
    struct Peer {
        std::size_t received = 0;
        std::size_t sent = 0;
        bool ended = false; // the relay closed its side
    };

    explicit LoopbackTarget(Plan plan);
    ~LoopbackTarget();

    std::uint16_t port() const { return _port; }
    std::vector<Peer> peers() const;
    // The bytes a connection received first: what an absolute-form request was rewritten into.
    std::string firstBytes(std::size_t peer) const;
    // Waits until `count` connections have ended; false after timeoutMs.
    bool waitForEnded(std::size_t count, int timeoutMs) const;

private:
    void serve(int fd, std::size_t index);

    Plan _plan;
    int _listener = -1;
    std::uint16_t _port = 0;
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;
    mutable std::mutex _mutex;
    std::vector<Peer> _peers;
    std::vector<std::string> _firstBytes;
    std::vector<std::thread> _workers;
};

// Sends `up` bytes through the mixed port to a loopback target that answers with `down` bytes
// (an HTTP CONNECT tunnel), and closes once both arrived; false when they did not.
bool relayThrough(std::uint16_t mixedPort, std::size_t up, std::size_t down);

// A pattern of n bytes that differs per seed, so mixed-up streams show.
std::string patternBytes(std::size_t n, unsigned seed);
