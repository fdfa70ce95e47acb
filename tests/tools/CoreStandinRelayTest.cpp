// The stand-in core's mixed port, the stand-in as a process: this test plays the client on the
// control socket and a browser on the mixed port.

#include "support/ProxyClients.h"
#include "support/CoreStandin.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <functional>
#include <ostream>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stand-in started the way the client starts its core, with this test on the other end of
// the control socket.
class StandinCoreProcess {
public:
    StandinCoreProcess(const std::string &dir, const Json &scenario, bool detach = false) : _dir(dir) {
        const std::string socketPath = dir + "/control.sock";
        ::unlink(socketPath.c_str());
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        ::bind(_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(_listener, 4);
        std::ofstream(dir + "/scenario.json") << scenario.dump();
        const std::string executable = CoreStandin::builtExecutable().toStdString();
        const std::string scenarioPath = dir + "/scenario.json";
        const std::string transcript = dir + "/transcript.log";
        auto exec = [&] {
            ::setenv("CORE_STANDIN_SCENARIO", scenarioPath.c_str(), 1);
            ::setenv("CORE_STANDIN_TRANSCRIPT", transcript.c_str(), 1);
            ::execl(executable.c_str(), executable.c_str(), socketPath.c_str(), dir.c_str(), "3", nullptr);
            ::_exit(127);
        };
        int release[2];
        if (::pipe(release) != 0)
            return;
        _pid = ::fork();
        if (_pid == 0) {
            ::close(release[1]);
            if (!detach)
                exec();
            // An intermediate parent that goes away once the stand-in runs: an orphaned core.
            if (::fork() == 0)
                exec();
            char byte;
            [[maybe_unused]] const ssize_t n = ::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(release[0]);
        pollfd p{_listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) > 0)
            _control = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(release[1]);
        // Read all the time, as the client does: a core whose events nobody reads stalls.
        if (_control >= 0)
            _reader = std::thread([this] { readLines(); });
    }

    ~StandinCoreProcess() {
        if (_control >= 0)
            ::shutdown(_control, SHUT_RDWR);
        if (_reader.joinable())
            _reader.join();
        if (_control >= 0)
            ::close(_control);
        ::close(_listener);
        if (_pid > 0 && !_reaped) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }

    bool connected() const { return _control >= 0; }
    pid_t pid() const { return _pid; }
    std::string exitRecord() const { return readFile(_dir + "/core-standin-exit.log"); }

    // Sends one action and waits for its reply; events that arrive meanwhile are kept.
    Json call(const std::string &method, const Json &data = Json()) {
        const std::string id = "t-" + std::to_string(++_serial);
        Json request{{"method", method}, {"id", id}};
        if (!data.is_null())
            request["data"] = data.is_string() ? data : Json(data.dump());
        const std::string line = request.dump() + "\n";
        ::send(_control, line.data(), line.size(), MSG_NOSIGNAL);
        for (;;) {
            const Json reply = nextLine(5000);
            if (reply.is_null())
                return Json();
            if (reply.value("id", std::string()) == id)
                return reply.value("data", Json());
            _events.push_back(reply);
        }
    }

    // The connection event of this type for the record id, waiting up to timeoutMs.
    Json event(const std::string &type, const std::string &id, int timeoutMs = 3000,
               const std::function<bool(const Json &)> &matches = nullptr) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (std::size_t seen = 0;;) {
            for (; seen < _events.size(); ++seen) {
                Json payload = _events[seen]["data"];
                if (payload.is_string())
                    payload = Json::parse(payload.get<std::string>());
                if (payload["type"] == type && payload["data"]["id"] == id && (!matches || matches(payload["data"])))
                    return payload["data"];
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return Json();
            const Json line = nextLine(static_cast<int>(left));
            if (!line.is_null())
                _events.push_back(line);
        }
    }

    // The configuration the client would load: one node "日本 02" in group "Proxy".
    Json load(std::uint16_t mixedPort, const std::string &mode = "rule") {
        const Json config{{"mixed-port", mixedPort},
                          {"mode", mode},
                          {"allow-lan", true},
                          {"bind-address", "*"},
                          {"proxies", Json::array({Json{{"name", "日本 02"}, {"type", "vless"}}})},
                          {"proxy-groups", Json::array({Json{{"name", "Proxy"}, {"type", "select"},
                                                             {"proxies", Json::array({"日本 02"})}}})}};
        return call("updateConfig",
                    Json{{"config", config}, {"params", Json{{"selected-map", Json{{"Proxy", "日本 02"}}}}}});
    }

    // Waits for the process to end; its wait status.
    int waitForExit(int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (Clock::now() < deadline) {
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _reaped = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    void readLines() {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(_control, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
                std::lock_guard lock(_mutex);
                _lines.push_back(Json::parse(buffer.substr(0, nl)));
                _arrived.notify_all();
            }
        }
    }

    Json nextLine(int timeoutMs) {
        std::unique_lock lock(_mutex);
        if (!_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !_lines.empty(); }))
            return Json();
        Json line = std::move(_lines.front());
        _lines.pop_front();
        return line;
    }

    std::string _dir;
    int _listener = -1;
    int _control = -1;
    pid_t _pid = -1;
    bool _reaped = false;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::deque<Json> _lines;
    std::vector<Json> _events;
    int _serial = 0;
};

class CoreStandinRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_dir.isValid());
        startCore(Json::object());
    }

    void startCore(const Json &scenario) {
        core.reset();
        core = std::make_unique<StandinCoreProcess>(_dir.path().toStdString(), scenario);
        ASSERT_TRUE(core->connected());
        ASSERT_EQ(core->call("initClash", "/home"), true);
    }

    void listen() {
        ASSERT_EQ(core->load(mixedPort), "");
        ASSERT_EQ(core->call("startListener"), true);
    }

    Json connections() { return core->call("getConnections")["connections"]; }

    QTemporaryDir _dir;
    std::uint16_t mixedPort = freePort();
    std::unique_ptr<StandinCoreProcess> core;
};

// ------------------------------------------------------------------------------------------
// Hand-shakes

struct HandshakeCase {
    const char *name;
    // Runs the client's side; answers what the stand-in said.
    std::function<std::string(TestSocket &, std::uint16_t target, std::uint16_t refused)> client;
    std::string expected;
    bool ipv6Target = false;
};
void PrintTo(const HandshakeCase &c, std::ostream *os) {
    *os << c.name;
}


class CoreStandinHandshake : public CoreStandinRelayTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(CoreStandinHandshake, AnswersLikeAProxy) {
    listen();
    LoopbackTarget target({.send = 5, .ipv6 = GetParam().ipv6Target});
    const std::uint16_t refused = freePort();
    TestSocket socket = TestSocket::connectTo(mixedPort);
    ASSERT_TRUE(socket.valid());
    EXPECT_EQ(GetParam().client(socket, target.port(), refused), GetParam().expected);
}

std::string socksOutcome(const SocksReply &reply, TestSocket &socket) {
    if (reply.method != 0)
        return "method " + std::to_string(reply.method);
    std::string outcome = "reply " + std::to_string(reply.code);
    if (reply.code == 0)
        outcome += ", payload " + std::to_string(socket.receive(5).size());
    else
        outcome += socket.waitForEnd(2000) ? ", closed" : ", left open";
    return outcome;
}

std::string httpOutcome(int status, TestSocket &socket) {
    std::string outcome = "status " + std::to_string(status);
    if (status == 200)
        outcome += ", payload " + std::to_string(socket.receive(5).size());
    else
        outcome += socket.waitForEnd(2000) ? ", closed" : ", left open";
    return outcome;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreStandinHandshake,
    ::testing::Values(
        HandshakeCase{"SocksConnectIPv4",
                      [](TestSocket &s, std::uint16_t t, std::uint16_t) {
                          return socksOutcome(socks5Connect(s, "127.0.0.1", t), s);
                      },
                      "reply 0, payload 5"},
        HandshakeCase{"SocksConnectIPv6",
                      [](TestSocket &s, std::uint16_t t, std::uint16_t) {
                          return socksOutcome(socks5Connect(s, "::1", t), s);
                      },
                      "reply 0, payload 5", true},
        HandshakeCase{"SocksConnectDomain",
                      [](TestSocket &s, std::uint16_t t, std::uint16_t) {
                          return socksOutcome(socks5Connect(s, "localhost", t), s);
                      },
                      "reply 0, payload 5"},
        HandshakeCase{"SocksRefusedTarget",
                      [](TestSocket &s, std::uint16_t, std::uint16_t r) {
                          return socksOutcome(socks5Connect(s, "127.0.0.1", r), s);
                      },
                      "reply 5, closed"},
        HandshakeCase{"SocksAuthenticationOnlyOffer",
                      [](TestSocket &s, std::uint16_t, std::uint16_t) {
                          const SocksReply reply = socks5Greeting(s, std::string{2});
                          return "method " + std::to_string(reply.method) + (s.waitForEnd(2000) ? ", closed" : "");
                      },
                      "method 255, closed"},
        HandshakeCase{"SocksBind",
                      [](TestSocket &s, std::uint16_t t, std::uint16_t) {
                          return socksOutcome(socks5Connect(s, "127.0.0.1", t, 2), s);
                      },
                      "reply 7, closed"},
        HandshakeCase{"SocksUnknownAddressType",
                      [](TestSocket &s, std::uint16_t, std::uint16_t) {
                          socks5Greeting(s);
                          s.sendAll(std::string{5, 1, 0, 9, 0, 0});
                          const std::string reply = s.receive(10);
                          return "reply " + std::to_string(reply.size() > 1 ? reply[1] : -1) +
                                 (s.waitForEnd(2000) ? ", closed" : "");
                      },
                      "reply 8, closed"},
        HandshakeCase{"HttpConnect",
                      [](TestSocket &s, std::uint16_t t, std::uint16_t) {
                          return httpOutcome(httpConnect(s, "127.0.0.1:" + std::to_string(t)), s);
                      },
                      "status 200, payload 5"},
        HandshakeCase{"HttpConnectRefusedTarget",
                      [](TestSocket &s, std::uint16_t, std::uint16_t r) {
                          return httpOutcome(httpConnect(s, "127.0.0.1:" + std::to_string(r)), s);
                      },
                      "status 502, closed"},
        HandshakeCase{"HttpOriginFormIsNoProxyRequest",
                      [](TestSocket &s, std::uint16_t, std::uint16_t) {
                          s.sendAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
                          std::string answer;
                          s.waitForEnd(2000, &answer);
                          return answer.substr(0, answer.find("\r\n"));
                      },
                      "HTTP/1.1 400 Bad Request"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CoreStandinRelayTest, AnAbsoluteFormRequestReachesTheOriginInOriginForm) {
    listen();
    LoopbackTarget target({.send = 3});
    TestSocket socket = TestSocket::connectTo(mixedPort);
    const std::string authority = "127.0.0.1:" + std::to_string(target.port());
    ASSERT_TRUE(socket.sendAll("GET http://" + authority + "/page?q=1 HTTP/1.1\r\nHost: " + authority +
                               "\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n"));
    EXPECT_EQ(socket.receive(3).size(), 3u);
    const std::string expected = "GET /page?q=1 HTTP/1.1\r\nHost: " + authority + "\r\nAccept: */*\r\n\r\n";
    // The target answers as soon as it accepts, so its answer can arrive before it has read the request.
    for (int i = 0; i < 500 && target.firstBytes(0).size() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(target.firstBytes(0), expected);

    const Json record = connections().at(0);
    EXPECT_EQ(record["metadata"]["type"], "HTTP");
    EXPECT_EQ(record["metadata"]["host"], "");
    EXPECT_EQ(record["upload"], expected.size()) << "the request the origin got is the payload";
    EXPECT_EQ(record["download"], 3);
}

// ------------------------------------------------------------------------------------------
// Counters, records and events

TEST_F(CoreStandinRelayTest, TrafficCountsThePayloadEachWayExactlyOnce) {
    listen();
    constexpr std::size_t kMiB = 1024 * 1024;
    LoopbackTarget target({.send = kMiB});
    TestSocket socket = TestSocket::connectTo(mixedPort);
    ASSERT_EQ(httpConnect(socket, "127.0.0.1:" + std::to_string(target.port())), 200);
    ASSERT_TRUE(socket.sendAll(patternBytes(kMiB, 7)));
    EXPECT_EQ(socket.receive(kMiB).size(), kMiB);
    for (int i = 0; i < 500 && target.peers().at(0).received < kMiB; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_EQ(core->call("getTraffic"), (Json{{"up", kMiB}, {"down", kMiB}}));
    EXPECT_EQ(core->call("getTraffic"), (Json{{"up", 0}, {"down", 0}}));
    EXPECT_EQ(core->call("getTotalTraffic"), (Json{{"up", kMiB}, {"down", kMiB}}));
    const Json all = core->call("getConnections");
    EXPECT_EQ(all["uploadTotal"], kMiB);
    EXPECT_EQ(all["downloadTotal"], kMiB);
    EXPECT_EQ(all["connections"].at(0)["upload"], kMiB);
    EXPECT_EQ(all["connections"].at(0)["download"], kMiB);

    EXPECT_EQ(core->call("resetTraffic"), true);
    EXPECT_EQ(core->call("getTotalTraffic"), (Json{{"up", 0}, {"down", 0}}));
}

TEST_F(CoreStandinRelayTest, ARecordDescribesTheConnectionAndItsChain) {
    listen();
    LoopbackTarget target({});
    TestSocket socket = TestSocket::connectTo(mixedPort);
    ASSERT_EQ(socks5Connect(socket, "localhost", target.port()).code, 0);
    const Json record = connections().at(0);
    const Json established = core->event("request", record["id"]);
    EXPECT_EQ(established, record);

    EXPECT_EQ(record["metadata"]["network"], "tcp");
    EXPECT_EQ(record["metadata"]["type"], "Socks5");
    EXPECT_EQ(record["metadata"]["sourceIP"], "127.0.0.1");
    EXPECT_NE(record["metadata"]["sourcePort"], "0");
    EXPECT_EQ(record["metadata"]["destinationPort"], std::to_string(target.port()));
    EXPECT_EQ(record["metadata"]["host"], "localhost");
    EXPECT_EQ(record["metadata"]["processPath"], "");
    EXPECT_EQ(record["chains"], Json::array({"Proxy", "日本 02"}));
    EXPECT_EQ(record["rule"], "Match");
    EXPECT_EQ(record["rulePayload"], "");
    const std::string start = record["start"];
    EXPECT_EQ(start.size(), 24u) << start;
    EXPECT_EQ(start.back(), 'Z') << start;

    // The chain follows the mode of the connection's time.
    for (const auto &[mode, chain] : {std::pair{"global", Json::array({"GLOBAL", "DIRECT"})},
                                      std::pair{"direct", Json::array({"DIRECT"})}}) {
        ASSERT_EQ(core->load(mixedPort, mode), "");
        TestSocket another = TestSocket::connectTo(mixedPort);
        ASSERT_EQ(httpConnect(another, "127.0.0.1:" + std::to_string(target.port())), 200);
        EXPECT_EQ(connections().back()["chains"], chain) << mode;
        EXPECT_EQ(connections().back()["metadata"]["type"], "HTTPS");
    }
}

TEST_F(CoreStandinRelayTest, MovingCountersAreReportedAndClosingEndsBothSides) {
    listen();
    LoopbackTarget target({});
    TestSocket socket = TestSocket::connectTo(mixedPort);
    ASSERT_EQ(httpConnect(socket, "127.0.0.1:" + std::to_string(target.port())), 200);
    const std::string id = connections().at(0)["id"];
    ASSERT_TRUE(socket.sendAll("12345"));
    // An update within a second or so, once the bytes moved.
    EXPECT_FALSE(core->event("request", id, 3000, [](const Json &r) { return r["upload"] == 5; }).is_null());

    EXPECT_EQ(core->call("closeConnection", id), true);
    EXPECT_TRUE(socket.waitForEnd(2000));
    EXPECT_TRUE(target.waitForEnded(1, 2000));
    EXPECT_FALSE(core->event("close", id).is_null());
    EXPECT_TRUE(connections().empty());
    EXPECT_EQ(core->call("closeConnection", id), false);
}

TEST_F(CoreStandinRelayTest, ASideThatEndsClosesTheConnectionAfterDeliveringWhatItSent) {
    listen();
    LoopbackTarget target({});
    TestSocket socket = TestSocket::connectTo(mixedPort);
    ASSERT_EQ(socks5Connect(socket, "127.0.0.1", target.port()).code, 0);
    const std::string id = connections().at(0)["id"];
    ASSERT_TRUE(socket.sendAll("last words"));
    socket.close();
    EXPECT_TRUE(target.waitForEnded(1, 2000));
    EXPECT_EQ(target.peers().at(0).received, 10u);
    EXPECT_FALSE(core->event("close", id).is_null());
}

TEST_F(CoreStandinRelayTest, TwoHundredConcurrentConnectionsEachCarryTheirOwnBytes) {
    listen();
    LoopbackTarget target({.echo = true});
    constexpr int kConnections = 200;
    constexpr std::size_t kBytes = 16 * 1024;
    std::vector<TestSocket> sockets;
    for (int i = 0; i < kConnections; ++i) {
        sockets.push_back(TestSocket::connectTo(mixedPort));
        ASSERT_EQ(i % 2 ? httpConnect(sockets.back(), "127.0.0.1:" + std::to_string(target.port()))
                        : socks5Connect(sockets.back(), "127.0.0.1", target.port()).code,
                  i % 2 ? 200 : 0)
            << "connection " << i;
    }
    for (int i = 0; i < kConnections; ++i)
        ASSERT_TRUE(sockets[i].sendAll(patternBytes(kBytes, 1000 + i)));
    for (int i = 0; i < kConnections; ++i)
        EXPECT_EQ(sockets[i].receive(kBytes), patternBytes(kBytes, 1000 + i)) << "connection " << i;
    EXPECT_EQ(connections().size(), static_cast<std::size_t>(kConnections));
    EXPECT_EQ(core->call("getTotalTraffic"), (Json{{"up", kConnections * kBytes}, {"down", kConnections * kBytes}}));

    EXPECT_EQ(core->call("closeConnections"), true);
    for (TestSocket &socket : sockets)
        EXPECT_TRUE(socket.waitForEnd(2000));
    EXPECT_TRUE(connections().empty());
}

// ------------------------------------------------------------------------------------------
// The listener

TEST_F(CoreStandinRelayTest, TheListenerFollowsStartStopAndTheConfiguredPort) {
    ASSERT_EQ(core->load(mixedPort), "");
    EXPECT_FALSE(TestSocket::connectTo(mixedPort).valid()) << "listening before startListener";
    ASSERT_EQ(core->call("startListener"), true);
    EXPECT_TRUE(TestSocket::connectTo(mixedPort).valid());

    const std::uint16_t moved = freePort();
    ASSERT_EQ(core->load(moved), "");
    EXPECT_TRUE(TestSocket::connectTo(moved).valid());
    EXPECT_FALSE(TestSocket::connectTo(mixedPort).valid());

    ASSERT_EQ(core->call("stopListener"), true);
    EXPECT_FALSE(TestSocket::connectTo(moved).valid());
}

// Every address this process listens on at the port, as "address:port", read from the
// kernel's socket tables through the process's own descriptors.
std::vector<std::string> listeningAddresses(pid_t pid, std::uint16_t port) {
    std::set<std::string> inodes;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(fds)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> found;
    for (const bool ipv6 : {false, true}) {
        std::ifstream table("/proc/" + std::to_string(pid) + (ipv6 ? "/net/tcp6" : "/net/tcp"));
        std::string line;
        std::getline(table, line); // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.find(':');
            if (state != "0A" || !inodes.count(inode) || colon == std::string::npos ||
                std::stoul(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            // The kernel writes the address as 32-bit words in host order.
            unsigned char bytes[16] = {};
            const std::string hex = local.substr(0, colon);
            for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
                const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
                std::memcpy(bytes + word * 4, &value, 4);
            }
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
            found.push_back(std::string(text) + ":" + std::to_string(port));
        }
    }
    return found;
}

// The relay reaches every target for whoever connects: anyone but this machine must not reach it.
TEST_F(CoreStandinRelayTest, TheListenerIsBoundToLoopbackOnly) {
    listen();
    ASSERT_TRUE(TestSocket::connectTo(mixedPort).valid());
    EXPECT_EQ(listeningAddresses(core->pid(), mixedPort),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(mixedPort)});
}

TEST_F(CoreStandinRelayTest, ShutdownClosesTheListenerAndEveryConnection) {
    startCore(Json{{"exitOnShutdown", false}}); // so it is the shutdown, not the exit, that closes them
    listen();
    LoopbackTarget target({});
    TestSocket socket = TestSocket::connectTo(mixedPort);
    ASSERT_EQ(httpConnect(socket, "127.0.0.1:" + std::to_string(target.port())), 200);
    EXPECT_EQ(core->call("shutdown"), true);
    EXPECT_TRUE(socket.waitForEnd(2000));
    EXPECT_TRUE(target.waitForEnded(1, 2000));
    EXPECT_FALSE(TestSocket::connectTo(mixedPort).valid());
}

TEST_F(CoreStandinRelayTest, ListenFalseKeepsThePortClosed) {
    startCore(Json{{"listen", false}});
    listen();
    EXPECT_FALSE(TestSocket::connectTo(mixedPort).valid());
}

TEST_F(CoreStandinRelayTest, ATakenPortFailsTheListenerStartButTheCoreGoesOnAnswering) {
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(mixedPort);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(core->load(mixedPort), "");
    // As the real core: the listener start fails, and the core goes on answering.
    EXPECT_EQ(core->call("startListener"), false);
    EXPECT_EQ(core->call("getTraffic"), (Json{{"up", 0}, {"down", 0}}));
    ::close(taken);
    EXPECT_EQ(core->call("startListener"), true);
}

// ------------------------------------------------------------------------------------------
// How it ended

struct ExitCase {
    const char *name;
    std::function<void(StandinCoreProcess &)> end;
    const char *record;
    bool detach;
};
void PrintTo(const ExitCase &c, std::ostream *os) {
    *os << c.name;
}


class CoreStandinExitRecord : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CoreStandinExitRecord, TellsHowTheCoreEnded) {
    QTemporaryDir dir;
    StandinCoreProcess core(dir.path().toStdString(), Json::object(), GetParam().detach);
    ASSERT_TRUE(core.connected());
    GetParam().end(core);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline && core.exitRecord().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(core.exitRecord(), std::string(GetParam().record) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, CoreStandinExitRecord,
    ::testing::Values(ExitCase{"Shutdown", [](StandinCoreProcess &c) { c.call("shutdown"); }, "shutdown", false},
                      ExitCase{"Sigterm",
                               [](StandinCoreProcess &c) {
                                   ::kill(c.pid(), SIGTERM);
                                   const int status = c.waitForExit(3000);
                                   EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
                               },
                               "sigterm", false},
                      // The client died without stopping its core.
                      ExitCase{"ParentGone", [](StandinCoreProcess &) {}, "parent-gone", true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
