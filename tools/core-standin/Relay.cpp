/*
 * Implements a proxy relay that listens only on the loopback address and is driven by an outside
 * poll loop: the owner gathers descriptors with addPollFds and hands each ready one to handle.
 * Each accepted client moves through Connection::Stage, sniffing its first byte to choose a SOCKS5
 * or HTTP handshake, resolving and connecting to the target without blocking on the connect, then
 * copying bytes both ways through capped Buffers until one side ends. _connections owns each
 * connection through shared_ptr, while _byFd maps both its client and target descriptors to it.
 * Established connections are reported as JSON records through the optional onEvent callback when
 * they start, when reportProgress finds new bytes, and when they close.
 */
#include "Relay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Per direction: a slow reader holds back its sender instead of filling our memory.
constexpr std::size_t kBufferCap = 256 * 1024;
// A proxy request header larger than this is not one a client sends.
constexpr std::size_t kHeaderCap = 64 * 1024;

// Field values of the SOCKS5 protocol: version, authentication methods, the CONNECT command,
// address types and reply codes.
enum : unsigned char {
    kSocksVersion = 5,
    kNoAuthentication = 0,
    kNoAcceptableMethod = 0xFF,
    kCommandConnect = 1,
    kAddressIPv4 = 1,
    kAddressDomain = 3,
    kAddressIPv6 = 4,
    kSucceeded = 0,
    kGeneralFailure = 1,
    kNetworkUnreachable = 3,
    kHostUnreachable = 4,
    kConnectionRefused = 5,
    kCommandNotSupported = 7,
    kAddressTypeNotSupported = 8,
};

// Complete responses written straight to the client. The 400 and 502 replies have empty bodies and
// end the connection; the 200 answers CONNECT, after which the tunnel carries raw bytes.
const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// Bytes waiting to go out; consumed from the front without moving the rest every time.
class Buffer {
public:
    std::size_t size() const { return _data.size() - _at; }
    bool empty() const { return size() == 0; }
    const char *data() const { return _data.data() + _at; }
    std::string_view view() const { return {data(), size()}; }
    void append(const char *bytes, std::size_t n) { _data.append(bytes, n); }
    void append(std::string_view bytes) { _data.append(bytes); }
    // Only the offset advances. Storage is reset once everything is consumed, and otherwise
    // compacted only after more than kBufferCap dead bytes pile up; for example, after 300 KiB of
    // a 400 KiB string are consumed, the first 300 KiB are erased in one step.
    void consume(std::size_t n) {
        _at += n;
        if (_at == _data.size()) {
            _data.clear();
            _at = 0;
        } else if (_at > kBufferCap) {
            _data.erase(0, _at);
            _at = 0;
        }
    }
    // Goes through consume so clearing takes the same reset path.
    void clear() { consume(size()); }

private:
    std::string _data;
    std::size_t _at = 0;
};

// Builds random version-4 UUID text from two 64-bit draws of a generator seeded once, formatted as
// 8-4-4-4-12 lowercase hex digits.
std::string uuid() {
    static std::mt19937_64 random{std::random_device{}()};
    unsigned char bytes[16];
    for (int i = 0; i < 16; i += 8) {
        const unsigned long long r = random();
        std::memcpy(bytes + i, &r, 8);
    }
    // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to the 10 variant.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The millisecond part is the remainder of the epoch milliseconds modulo 1000, so it always
    // fits the three digits printed below.
    const long long millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Appends ".mmmZ" at the offset strftime returned, giving an ISO-8601 UTC time with
    // milliseconds.
    std::snprintf(text + n, sizeof text - n, ".%03lldZ", millis);
    return text;
}

// Any family other than AF_INET6 is read as IPv4.
void addressText(const sockaddr_storage &address, std::string &ip, int &port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    } else {
        const auto &a = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    }
    ip = text;
}

// dial uses this so that the reported host is filled only for names, never for address literals.
bool isIpLiteral(const std::string &host) {
    unsigned char scratch[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), scratch) == 1 || inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// "host:port", "[v6]:port"; false when the port is missing or not a port.
bool splitHostPort(std::string_view authority, std::string &host, int &port, int defaultPort) {
    // "[::1]:8080" gives host "::1" and port 8080, and "[::1]" alone takes defaultPort. An
    // unbracketed authority splits at its last colon, and without a colon the whole text is the
    // host. A defaultPort of 0 makes a missing port fail.
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            portText = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.rfind(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1);
    }
    if (host.empty())
        return false;
    if (portText.empty()) {
        port = defaultPort;
        return port > 0;
    }
    port = 0;
    // The bound check before each digit stops accumulating once the value passes 65535, so a long
    // digit string cannot overflow int; 65536 itself is rejected by the final range check.
    for (const char digit : portText) {
        if (digit < '0' || digit > '9' || port > 65535)
            return false;
        port = port * 10 + (digit - '0');
    }
    return port > 0 && port <= 65535;
}

} // namespace

// toTarget holds client bytes waiting for the target, and during the handshake it doubles as the
// parse buffer; toClient holds bytes waiting for the client, the relay's own replies included.
struct Relay::Connection {
    enum class Stage { Sniff, SocksGreeting, SocksRequest, HttpHeader, Connecting, Relaying, Closing };

    std::string id = uuid();
    int client = -1;
    int target = -1;
    Stage stage = Stage::Sniff;
    // "Socks5", "HTTPS" or "HTTP", set once parsing succeeds; connected and refuse choose their
    // replies by it.
    std::string type;
    Buffer toTarget;
    Buffer toClient;
    // Leading bytes of toClient that are our own hand-shake answer, not the target's payload.
    std::size_t handshakeBytes = 0;
    bool clientEnded = false;
    bool targetEnded = false;

    std::string host;
    std::string sourceIP;
    int sourcePort = 0;
    std::string destinationIP;
    int destinationPort = 0;
    // Stays empty until connected, so finish can tell an established connection from one that
    // failed during its handshake.
    std::string start;
    Json chains;
    // reportProgress compares counted with reported to emit only connections whose byte counts
    // changed.
    Counters counted;
    Counters reported;
};

Relay::Relay() = default;

// Closes descriptors directly instead of calling finish, so no close events are emitted while the
// relay is destroyed.
Relay::~Relay() {
    stopListening();
    for (const auto &c : _connections) {
        ::close(c->client);
        if (c->target >= 0)
            ::close(c->target);
    }
}

bool Relay::listen(int port, std::string &error) {
    stopListening();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 512) != 0) {
        error = port <= 0 || port > 65535 ? "invalid port" : std::strerror(errno);
        ::close(fd);
        return false;
    }
    _listener = fd;
    _port = port;
    return true;
}

void Relay::stopListening() {
    if (_listener >= 0)
        ::close(_listener);
    _listener = -1;
    _port = 0;
}

// During the handshake only client input is awaited, and Connecting waits for the target to become
// writable. While relaying, each side is read only while the buffer toward the other side is below
// kBufferCap, so a slow reader stops its sender. Client output is requested in every stage that
// has pending bytes, so error replies still go out while Closing.
void Relay::addPollFds(std::vector<pollfd> &fds) const {
    if (_listener >= 0)
        fds.push_back(pollfd{_listener, POLLIN, 0});
    for (const auto &c : _connections) {
        short client = 0;
        short target = 0;
        switch (c->stage) {
        case Connection::Stage::Sniff:
        case Connection::Stage::SocksGreeting:
        case Connection::Stage::SocksRequest:
        case Connection::Stage::HttpHeader:
            client = POLLIN;
            break;
        case Connection::Stage::Connecting:
            target = POLLOUT;
            break;
        case Connection::Stage::Relaying:
            if (!c->clientEnded && c->toTarget.size() < kBufferCap)
                client |= POLLIN;
            if (!c->targetEnded && c->toClient.size() < kBufferCap)
                target |= POLLIN;
            if (!c->toTarget.empty())
                target |= POLLOUT;
            break;
        case Connection::Stage::Closing:
            break;
        }
        if (!c->toClient.empty())
            client |= POLLOUT;
        fds.push_back(pollfd{c->client, client, 0});
        if (c->target >= 0)
            fds.push_back(pollfd{c->target, target, 0});
    }
}

// A descriptor missing from _byFd belongs to a connection already finished earlier in the same
// poll round and is ignored.
void Relay::handle(int fd, short revents) {
    if (fd == _listener && _listener >= 0) {
        accept();
        return;
    }
    const auto it = _byFd.find(fd);
    if (it == _byFd.end())
        return;
    const std::shared_ptr<Connection> c = it->second; // finish() may drop the map's copy
    step(*c, fd, revents);
}

void Relay::accept() {
    // Loops until accept4 fails, which for this non-blocking listener includes having nothing left
    // to accept, so one readiness event drains every pending connection.
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(_listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        auto c = std::make_shared<Connection>();
        c->client = fd;
        addressText(peer, c->sourceIP, c->sourcePort);
        _connections.push_back(c);
        _byFd[fd] = c;
    }
}

void Relay::step(Connection &c, int fd, short revents) {
    if (c.stage == Connection::Stage::Connecting && fd == c.target) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(c.target, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            refuse(c, error);
        else if (revents & POLLOUT)
            connected(c);
        return;
    }
    // The stage comparison relies on the enum order: Sniff through HttpHeader all come before
    // Connecting.
    if (fd == c.client && (revents & (POLLIN | POLLHUP | POLLERR)) && c.stage < Connection::Stage::Connecting) {
        readHandshake(c);
        return;
    }
    pump(c);
}

// A read of 0 or a hard error ends the connection, with no event because start is still empty.
void Relay::readHandshake(Connection &c) {
    char chunk[4096];
    const ssize_t n = ::read(c.client, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        finish(c);
        return;
    }
    c.toTarget.append(chunk, static_cast<std::size_t>(n));
    // A first byte of 5 picks SOCKS5; anything else is parsed as an HTTP request.
    if (c.stage == Connection::Stage::Sniff)
        c.stage = static_cast<unsigned char>(c.toTarget.data()[0]) == kSocksVersion ? Connection::Stage::SocksGreeting
                                                                                   : Connection::Stage::HttpHeader;
    // The stage checks run in sequence, so a single read holding both the greeting and the request
    // is parsed fully in one call.
    if (c.stage == Connection::Stage::SocksGreeting)
        parseSocksGreeting(c);
    if (c.stage == Connection::Stage::SocksRequest)
        parseSocksRequest(c);
    if (c.stage == Connection::Stage::HttpHeader)
        parseHttpHeader(c);
}

void Relay::parseSocksGreeting(Connection &c) {
    const std::string_view in = c.toTarget.view();
    // Waits for more input until the method count and that many method bytes have arrived; for
    // example, 05 01 00 is one method, no authentication, answered with 05 00.
    if (in.size() < 2 || in.size() < 2u + static_cast<unsigned char>(in[1]))
        return;
    const std::string_view methods = in.substr(2, static_cast<unsigned char>(in[1]));
    const bool noAuthentication = methods.find(static_cast<char>(kNoAuthentication)) != std::string_view::npos;
    c.toTarget.consume(2 + methods.size());
    if (!noAuthentication) {
        fail(c, std::string{static_cast<char>(kSocksVersion), static_cast<char>(kNoAcceptableMethod)});
        return;
    }
    c.toClient.append(std::string{static_cast<char>(kSocksVersion), static_cast<char>(kNoAuthentication)});
    // Marks the reply as handshake bytes, so pump does not count it as download.
    c.handshakeBytes += 2;
    c.stage = Connection::Stage::SocksRequest;
}

namespace {

// Ten bytes: version, reply code, reserved, the IPv4 address type, four address bytes and two port
// bytes.
std::string socksReply(unsigned char code) {
    // The bound address is of no use to a client on this machine; zeros say so.
    return std::string{static_cast<char>(kSocksVersion), static_cast<char>(code), 0, kAddressIPv4, 0, 0, 0, 0, 0, 0};
}

} // namespace

void Relay::parseSocksRequest(Connection &c) {
    const std::string_view in = c.toTarget.view();
    // Five bytes are the least needed to read a domain name's length byte.
    if (in.size() < 5)
        return;
    if (static_cast<unsigned char>(in[0]) != kSocksVersion) {
        finish(c);
        return;
    }
    const unsigned char command = static_cast<unsigned char>(in[1]);
    const unsigned char addressType = static_cast<unsigned char>(in[3]);
    std::size_t addressLength = 0;
    switch (addressType) {
    case kAddressIPv4:
        addressLength = 4;
        break;
    case kAddressIPv6:
        addressLength = 16;
        break;
    case kAddressDomain:
        // For a domain, the length byte counts as part of the address: "a.test" with port 443
        // makes addressLength 7 and a request of 4 + 7 + 2 = 13 bytes.
        addressLength = 1 + static_cast<unsigned char>(in[4]);
        break;
    default:
        fail(c, socksReply(kAddressTypeNotSupported));
        return;
    }
    if (in.size() < 4 + addressLength + 2)
        return;
    const std::string_view address = in.substr(4, addressLength);
    // The port is big-endian: bytes 0x01 0xBB give 443.
    const int port = static_cast<unsigned char>(in[4 + addressLength]) << 8 | static_cast<unsigned char>(in[5 + addressLength]);
    std::string host;
    if (addressType == kAddressDomain) {
        host = std::string(address.substr(1));
    } else {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(addressType == kAddressIPv4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
        host = text;
    }
    // The request is consumed before the command check, so an unsupported command still leaves
    // nothing of it to be forwarded.
    c.toTarget.consume(4 + addressLength + 2);
    if (command != kCommandConnect) {
        fail(c, socksReply(kCommandNotSupported));
        return;
    }
    c.type = "Socks5";
    dial(c, host, port);
}

void Relay::parseHttpHeader(Connection &c) {
    const std::string_view in = c.toTarget.view();
    const auto end = in.find("\r\n\r\n");
    // Until the blank line arrives, more input is awaited; more than kHeaderCap bytes without one
    // gets a 400.
    if (end == std::string_view::npos) {
        if (in.size() > kHeaderCap)
            fail(c, kBadRequest);
        return;
    }
    const std::string_view header = in.substr(0, end + 4);
    const auto lineEnd = header.find("\r\n");
    const std::string_view requestLine = header.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    // The request line must have at least two spaces; its target lies between the first and the
    // last space.
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) {
        fail(c, kBadRequest);
        return;
    }
    const std::string_view method = requestLine.substr(0, firstSpace);
    const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = requestLine.substr(lastSpace + 1);
    std::string host;
    int port = 0;

    if (method == "CONNECT") {
        if (!splitHostPort(target, host, port, 0)) {
            fail(c, kBadRequest);
            return;
        }
        c.toTarget.consume(header.size()); // what follows the header is already the tunnel's payload
        c.type = "HTTPS";
        dial(c, host, port);
        return;
    }

    // A web-proxy setting sends absolute-form requests; the origin expects the path alone.
    constexpr std::string_view scheme = "http://";
    if (!startsWithNoCase(target, scheme)) {
        fail(c, kBadRequest);
        return;
    }
    const std::string_view rest = target.substr(scheme.size());
    const auto pathAt = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, pathAt);
    std::string path = pathAt == std::string_view::npos ? "/" : std::string(rest.substr(pathAt));
    if (path.front() == '?')
        path.insert(0, "/");
    if (!splitHostPort(authority, host, port, 80)) {
        fail(c, kBadRequest);
        return;
    }
    // The request line goes out in origin form, followed by the original headers except
    // Proxy-Connection and Proxy-Authorization, the blank line, and any body bytes already read.
    std::string rewritten = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
    std::string_view headers = header.substr(lineEnd + 2);
    while (!headers.empty() && headers != "\r\n") {
        const auto eol = headers.find("\r\n");
        const std::string_view line = headers.substr(0, eol + 2);
        if (!startsWithNoCase(line, "Proxy-Connection:") && !startsWithNoCase(line, "Proxy-Authorization:"))
            rewritten += line;
        headers.remove_prefix(line.size());
    }
    rewritten += "\r\n";
    const std::string body(in.substr(header.size()));
    c.toTarget.clear();
    c.toTarget.append(rewritten);
    c.toTarget.append(body);
    c.type = "HTTP";
    dial(c, host, port);
}

// Only the first getaddrinfo result is tried. A connect that completes at once goes straight to
// connected, EINPROGRESS waits in Connecting for the target to become writable, and any other
// error is refused.
void Relay::dial(Connection &c, const std::string &host, int port) {
    c.host = isIpLiteral(host) ? std::string() : host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Names resolve from the hosts file here (there is no network to ask); a blocking lookup is brief.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        refuse(c, EHOSTUNREACH);
        return;
    }
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    const socklen_t length = found->ai_addrlen;
    ::freeaddrinfo(found);
    addressText(address, c.destinationIP, c.destinationPort);

    c.target = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.target < 0) {
        refuse(c, errno);
        return;
    }
    // Maps the target descriptor to the same shared_ptr as the client, so handle finds the
    // connection from either descriptor.
    _byFd[c.target] = _byFd[c.client];
    c.stage = Connection::Stage::Connecting;
    if (::connect(c.target, reinterpret_cast<sockaddr *>(&address), length) == 0)
        connected(c);
    else if (errno != EINPROGRESS)
        refuse(c, errno);
}

// SOCKS5 and CONNECT clients get a success reply that is counted as handshake bytes. Plain HTTP
// gets none, because the rewritten request goes to the origin instead. The final pump flushes
// bytes already buffered, such as that request or tunnel payload sent early.
void Relay::connected(Connection &c) {
    if (c.type == "Socks5") {
        c.toClient.append(socksReply(kSucceeded));
        c.handshakeBytes += 10;
    } else if (c.type == "HTTPS") {
        c.toClient.append(std::string_view(kEstablished));
        c.handshakeBytes += sizeof kEstablished - 1;
    }
    c.stage = Connection::Stage::Relaying;
    c.start = utcNow();
    // Without a chains callback the record carries an empty array.
    c.chains = chains ? chains() : Json::array();
    if (onEvent)
        onEvent("request", record(c));
    pump(c);
}

void Relay::refuse(Connection &c, int error) {
    if (c.type == "Socks5") {
        // For example, ECONNREFUSED becomes reply code 5 and ETIMEDOUT code 4. HTTP and HTTPS
        // clients get a 502 for any error.
        const unsigned char code = error == ECONNREFUSED    ? kConnectionRefused
                                   : error == ENETUNREACH ? kNetworkUnreachable
                                   : error == EHOSTUNREACH || error == ETIMEDOUT ? kHostUnreachable
                                                                                 : kGeneralFailure;
        fail(c, socksReply(code));
    } else {
        fail(c, kBadGateway);
    }
}

// Drops the target and any client bytes not yet forwarded, queues the reply and enters Closing;
// pump then ends the connection once the reply has been delivered.
void Relay::fail(Connection &c, const std::string &reply) {
    if (c.target >= 0) {
        _byFd.erase(c.target);
        ::close(c.target);
        c.target = -1;
    }
    c.toTarget.clear();
    c.toClient.append(reply);
    c.stage = Connection::Stage::Closing;
    pump(c);
}

void Relay::pump(Connection &c) {
    char chunk[65536];
    if (c.stage == Connection::Stage::Relaying) {
        while (!c.clientEnded && c.toTarget.size() < kBufferCap) {
            // The read size is capped so the buffer never grows past kBufferCap.
            const ssize_t n = ::read(c.client, chunk, std::min(sizeof chunk, kBufferCap - c.toTarget.size()));
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            // A read of 0 means end of stream; hard errors also mark that side as ended.
            if (n <= 0) {
                c.clientEnded = true;
                break;
            }
            c.toTarget.append(chunk, static_cast<std::size_t>(n));
        }
        while (!c.targetEnded && c.toClient.size() < kBufferCap) {
            const ssize_t n = ::read(c.target, chunk, std::min(sizeof chunk, kBufferCap - c.toClient.size()));
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            if (n <= 0) {
                c.targetEnded = true;
                break;
            }
            c.toClient.append(chunk, static_cast<std::size_t>(n));
        }
        while (!c.toTarget.empty()) {
            const ssize_t n = ::send(c.target, c.toTarget.data(), c.toTarget.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            if (n < 0) {
                finish(c);
                return;
            }
            c.toTarget.consume(static_cast<std::size_t>(n));
            c.counted.up += n;
            _totals.up += n;
            _sinceLast.up += n;
        }
    }
    // Runs in every stage, which is how handshake and error replies reach the client.
    while (!c.toClient.empty()) {
        const ssize_t n = ::send(c.client, c.toClient.data(), c.toClient.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        if (n < 0) {
            finish(c);
            return;
        }
        c.toClient.consume(static_cast<std::size_t>(n));
        // Handshake bytes at the front are not payload: with handshakeBytes 10, a send of 25 bytes
        // adds 15 to download and leaves handshakeBytes at 0.
        const long long ours = std::min<long long>(n, static_cast<long long>(c.handshakeBytes));
        c.handshakeBytes -= static_cast<std::size_t>(ours);
        // Bytes are counted only while relaying, so an error reply sent in Closing is never
        // counted.
        if (c.stage == Connection::Stage::Relaying) {
            c.counted.down += n - ours;
            _totals.down += n - ours;
            _sinceLast.down += n - ours;
        }
    }
    // A side that ended ends the connection once what it sent has been delivered.
    const bool done = c.stage == Connection::Stage::Closing
                          ? c.toClient.empty()
                          : (c.clientEnded && c.toTarget.empty()) || (c.targetEnded && c.toClient.empty());
    // While Connecting, neither ended flag is set and the relay's own reply is not pending, so a
    // connection still waiting on its target is never finished here.
    if (done)
        finish(c);
}

// Closes both descriptors and removes the connection from _byFd and _connections.
void Relay::finish(Connection &c) {
    const bool established = !c.start.empty();
    _byFd.erase(c.client);
    ::close(c.client);
    if (c.target >= 0) {
        _byFd.erase(c.target);
        ::close(c.target);
    }
    c.client = c.target = -1;
    const auto it = std::find_if(_connections.begin(), _connections.end(),
                                 [&](const std::shared_ptr<Connection> &p) { return p.get() == &c; });
    // keep holds the shared_ptr so c stays valid for record after the erase.
    const std::shared_ptr<Connection> keep = it != _connections.end() ? *it : nullptr;
    if (it != _connections.end())
        _connections.erase(it);
    // The close event goes only to a connection that reached Relaying and was still listed here.
    if (established && keep && onEvent)
        onEvent("close", record(c));
}

// Emits a "request" record, carrying cumulative totals, for each relaying connection whose
// counters changed since its last report.
void Relay::reportProgress() {
    if (!onEvent)
        return;
    for (const auto &c : _connections) {
        if (c->stage != Connection::Stage::Relaying)
            continue;
        if (c->counted.up == c->reported.up && c->counted.down == c->reported.down)
            continue;
        c->reported = c->counted;
        onEvent("request", record(*c));
    }
}

// Only a relaying connection can be closed by id; the local shared_ptr keeps it alive while finish
// erases the list's copy.
bool Relay::close(const std::string &id) {
    for (const auto &c : _connections) {
        if (c->id == id && c->stage == Connection::Stage::Relaying) {
            const std::shared_ptr<Connection> keep = c;
            finish(*keep);
            return true;
        }
    }
    return false;
}

// finish removes the front entry on each pass, so the loop ends. The copy is taken first because
// that entry is erased inside finish.
void Relay::closeAll() {
    while (!_connections.empty()) {
        const std::shared_ptr<Connection> keep = _connections.front();
        finish(*keep);
    }
}

Relay::Json Relay::records() const {
    Json list = Json::array();
    for (const auto &c : _connections)
        if (c->stage == Connection::Stage::Relaying)
            list.push_back(record(*c));
    return list;
}

// Returns the bytes counted since the previous call and resets them to zero; _totals is left as it
// is.
Relay::Counters Relay::takeSinceLast() {
    const Counters since = _sinceLast;
    _sinceLast = {};
    return since;
}

Relay::Json Relay::record(const Connection &c) const {
    Json metadata = Json::object();
    metadata["network"] = "tcp";
    metadata["type"] = c.type;
    metadata["sourceIP"] = c.sourceIP;
    // Ports are written as strings, and host is empty for address literals.
    metadata["sourcePort"] = std::to_string(c.sourcePort);
    metadata["destinationIP"] = c.destinationIP;
    metadata["destinationPort"] = std::to_string(c.destinationPort);
    metadata["host"] = c.host;
    metadata["processPath"] = "";
    Json record = Json::object();
    record["id"] = c.id;
    record["metadata"] = metadata;
    record["upload"] = c.counted.up;
    record["download"] = c.counted.down;
    record["start"] = c.start;
    record["chains"] = c.chains;
    // Every record names the same fixed rule with an empty payload, and processPath is always
    // empty.
    record["rule"] = "Match";
    record["rulePayload"] = "";
    return record;
}
