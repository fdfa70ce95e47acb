#include "support/ProxyClients.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

} // namespace

TestSocket::~TestSocket() {
    close();
}

TestSocket &TestSocket::operator=(TestSocket &&other) noexcept {
    if (this != &other) {
        close();
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

TestSocket TestSocket::connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return TestSocket();
    }
    return TestSocket(fd);
}

bool TestSocket::sendAll(const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!waitFor(_fd, POLLOUT, 5000))
            return false;
        const ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string TestSocket::receive(std::size_t n, int timeoutMs) {
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < n && waitFor(_fd, POLLIN, timeoutMs)) {
        const ssize_t got = ::recv(_fd, chunk, std::min(sizeof chunk, n - bytes.size()), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

bool TestSocket::waitForEnd(int timeoutMs, std::string *rest) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !waitFor(_fd, POLLIN, static_cast<int>(left)))
            return false;
        const ssize_t got = ::recv(_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            return true;
        if (rest)
            rest->append(chunk, static_cast<std::size_t>(got));
    }
}

void TestSocket::close() {
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

SocksReply socks5Greeting(TestSocket &socket, const std::string &methods) {
    SocksReply reply;
    std::string greeting{5, static_cast<char>(methods.size())};
    greeting += methods;
    if (!socket.sendAll(greeting))
        return reply;
    const std::string answer = socket.receive(2);
    if (answer.size() == 2 && answer[0] == 5)
        reply.method = static_cast<unsigned char>(answer[1]);
    return reply;
}

SocksReply socks5Connect(TestSocket &socket, const std::string &address, std::uint16_t port, int command) {
    SocksReply reply = socks5Greeting(socket);
    if (reply.method != 0)
        return reply;
    std::string request{5, static_cast<char>(command), 0};
    unsigned char binary[16];
    if (inet_pton(AF_INET, address.c_str(), binary) == 1) {
        request += '\1';
        request.append(reinterpret_cast<char *>(binary), 4);
    } else if (inet_pton(AF_INET6, address.c_str(), binary) == 1) {
        request += '\4';
        request.append(reinterpret_cast<char *>(binary), 16);
    } else {
        request += '\3';
        request += static_cast<char>(address.size());
        request += address;
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    if (!socket.sendAll(request))
        return reply;
    const std::string head = socket.receive(4);
    if (head.size() < 4)
        return reply;
    reply.code = static_cast<unsigned char>(head[1]);
    // The bound address that follows: IPv4 or IPv6 and a port.
    socket.receive(head[3] == 4 ? 18 : 6);
    return reply;
}

int httpConnect(TestSocket &socket, const std::string &authority) {
    if (!socket.sendAll("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"))
        return 0;
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
        const std::string byte = socket.receive(1);
        if (byte.empty())
            return 0;
        answer += byte;
    }
    return answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string patternBytes(std::size_t n, unsigned seed) {
    std::string bytes(n, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char &b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 16);
    }
    return bytes;
}

LoopbackTarget::LoopbackTarget(Plan plan) : _plan(plan) {
    _listener = ::socket(plan.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (plan.ipv6) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(address);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        length = sizeof a;
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(address);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof a;
    }
    ::bind(_listener, reinterpret_cast<sockaddr *>(&address), length);
    ::listen(_listener, 512);
    ::getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &length);
    _port = ntohs(plan.ipv6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                            : reinterpret_cast<sockaddr_in &>(address).sin_port);
    _acceptor = std::thread([this] {
        while (!_stopping) {
            if (!waitFor(_listener, POLLIN, 50))
                continue;
            const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(_mutex);
            _peers.push_back({});
            _firstBytes.emplace_back();
            _workers.emplace_back([this, fd, index = _peers.size() - 1] { serve(fd, index); });
        }
    });
}

LoopbackTarget::~LoopbackTarget() {
    _stopping = true;
    _acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(_mutex);
        workers.swap(_workers);
    }
    for (std::thread &worker : workers)
        worker.join();
    ::close(_listener);
}

void LoopbackTarget::serve(int fd, std::size_t index) {
    const auto started = Clock::now();
    const std::string payload = patternBytes(_plan.send, static_cast<unsigned>(index));
    std::string echo;
    std::size_t sent = 0;
    char chunk[65536];
    bool ended = false;
    while (!_stopping && !ended) {
        // Paced sending: by now this much of the payload should be out.
        std::size_t due = payload.size();
        if (_plan.sendOverMs > 0) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            due = std::min(payload.size(), payload.size() * static_cast<std::size_t>(elapsed) / _plan.sendOverMs);
        }
        const bool wantsToSend = sent < due || !echo.empty();
        pollfd p{fd, static_cast<short>(POLLIN | (wantsToSend ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                ended = true;
            } else if (got > 0) {
                std::lock_guard lock(_mutex);
                _peers[index].received += static_cast<std::size_t>(got);
                if (_firstBytes[index].size() < 4096)
                    _firstBytes[index].append(chunk, static_cast<std::size_t>(got));
                if (_plan.echo)
                    echo.append(chunk, static_cast<std::size_t>(got));
            }
        }
        if ((p.revents & POLLOUT) && !ended) {
            const bool fromEcho = !echo.empty();
            const char *data = fromEcho ? echo.data() : payload.data() + sent;
            const std::size_t length = fromEcho ? echo.size() : due - sent;
            const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                if (fromEcho)
                    echo.erase(0, static_cast<std::size_t>(n));
                else
                    sent += static_cast<std::size_t>(n);
                std::lock_guard lock(_mutex);
                _peers[index].sent += static_cast<std::size_t>(n);
            }
        }
    }
    ::close(fd);
    std::lock_guard lock(_mutex);
    _peers[index].ended = ended;
}

std::vector<LoopbackTarget::Peer> LoopbackTarget::peers() const {
    std::lock_guard lock(_mutex);
    return _peers;
}

std::string LoopbackTarget::firstBytes(std::size_t peer) const {
    std::lock_guard lock(_mutex);
    return peer < _firstBytes.size() ? _firstBytes[peer] : std::string();
}

bool LoopbackTarget::waitForEnded(std::size_t count, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        const auto all = peers();
        if (static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const Peer &p) { return p.ended; })) >=
            count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool relayThrough(std::uint16_t mixedPort, std::size_t up, std::size_t down) {
    LoopbackTarget target({.send = down});
    TestSocket socket = TestSocket::connectTo(mixedPort);
    if (!socket.valid() || httpConnect(socket, "127.0.0.1:" + std::to_string(target.port())) != 200)
        return false;
    if (!socket.sendAll(patternBytes(up, 1)) || socket.receive(down).size() != down)
        return false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (target.peers().at(0).received < up) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    socket.close();
    return target.waitForEnded(1, 5000);
}
