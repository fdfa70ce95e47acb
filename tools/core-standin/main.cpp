// A stand-in for the proxy core: speaks the control protocol over the client's Unix-domain
// socket, keeps a little state, and misbehaves on demand.
//
//   libclash-helper <socket path> <ffi log directory> <log level>
//
// Environment:
//   CORE_STANDIN_SCENARIO    JSON file that switches misbehaviour per action (see README.md)
//   CORE_STANDIN_TRANSCRIPT  file that receives every line read, byte for byte
//                            (default: <ffi log directory>/core-standin-transcript.log)
//
// How it ended ("shutdown", "sigterm", "parent-gone") is appended to core-standin-exit.log beside
// the transcript, so a test can tell a clean stop from an orphan that died with its parent.

#include "Relay.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using Json = nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds on the monotonic clock; only differences matter, and every timer due time and poll
// timeout is computed in this unit.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// SIGTERM is turned into a byte on this pipe so the poll loop records it before going.
int sigtermPipe[2] = {-1, -1};

// Runs in signal context, so it only writes one byte to the pipe's write end and leaves the
// recording to the poll loop. The result is ignored: the pipe is non-blocking, so a full pipe just
// drops the byte, and a byte already waiting still wakes the loop.
void onSigterm(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(sigtermPipe[1], &byte, 1);
}

// A pending callback. due is an absolute nowMs() time; seq breaks ties, so timers due in the same
// millisecond run in the order they were scheduled.
struct Timer {
    long long due;
    unsigned long long seq;
    std::function<void()> fn;
};

class StandinCore {
public:
    StandinCore(std::string socketPath, std::string ffiDir, std::string logLevel, Json scenario)
        : _socketPath(std::move(socketPath)), _ffiDir(std::move(ffiDir)), _logLevel(std::move(logLevel)),
          _scenario(std::move(scenario)) {
        const char *transcript = std::getenv("CORE_STANDIN_TRANSCRIPT");
        // An empty CORE_STANDIN_TRANSCRIPT counts as unset and falls back to the ffi directory.
        const std::string path = transcript && *transcript ? transcript : _ffiDir + "/core-standin-transcript.log";
        _transcript = std::fopen(path.c_str(), "ab");
        const auto slash = path.rfind('/');
        // The exit log sits in the transcript's directory, or in the current directory when the
        // path has no slash. For example, "/tmp/t.log" gives "/tmp/core-standin-exit.log".
        _exitLog = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/core-standin-exit.log";
        // The relay asks for a chain when a connection is established, so the chain reflects the
        // mode and group selection at that moment.
        _relay.chains = [this] { return chainOfNewConnections(); };
        _relay.onEvent = [this](const std::string &type, const Json &record) {
            // Relay "request" events travel as JSON text and "close" events as objects, through
            // pushEvent's asText flag.
            pushEvent(type, record, type == "request");
        };
        // Seeds synthetic connections that getConnections reports before any event arrives.
        // Serials start at 1.
        const int initial = _scenario.value("initialConnections", 0);
        for (int i = 0; i < initial; ++i)
            _connections.push_back(makeConnection());
    }

    int run() {
        // Captured first, so the 200 ms check can notice being reparented once the client dies.
        _parent = getppid();
        // exitAtStart quits with the given code before printing the start line or touching the
        // socket.
        if (_scenario.contains("exitAtStart")) {
            std::fprintf(stderr, "core stand-in: exiting at start\n");
            return _scenario["exitAtStart"].get<int>();
        }
        std::printf("core stand-in started: %s %s %s\n", _socketPath.c_str(), _ffiDir.c_str(), _logLevel.c_str());
        std::fflush(stdout);
        // connectDelayMs (default 0) postpones only the first attempt; failed attempts then retry
        // every 50 ms.
        after(_scenario.value("connectDelayMs", 0), [this] { connectNow(); });
        const int interval = _scenario.value("eventIntervalMs", 0);
        // A positive eventIntervalMs emits synthetic connection events, though pushNewConnection
        // does nothing while the listener is down.
        if (interval > 0)
            every(interval, [this] { pushNewConnection(); });
        every(200, [this] {
            // The client is gone: nobody will ever stop us.
            if (getppid() != _parent)
                endWith("parent-gone", 0);
        });
        every(1000, [this] { _relay.reportProgress(); });

        for (;;) {
            runDueTimers();
            int waitMs = 1000;
            if (!_timers.empty())
                waitMs = static_cast<int>(std::clamp<long long>(_timers.front().due - nowMs(), 0, 1000));
            std::vector<pollfd> fds;
            // Control descriptors come first: the active control socket, the connection kept after
            // connectTwice, and the SIGTERM pipe's read end. Negative ones are skipped.
            for (int fd : {_fd, _extraFd, sigtermPipe[0]}) {
                if (fd >= 0)
                    fds.push_back(pollfd{fd, POLLIN, 0});
            }
            // Every entry past this index belongs to the relay, so dispatch goes by position
            // rather than by descriptor value.
            const std::size_t controlFds = fds.size();
            _relay.addPollFds(fds);
            const int ready = ::poll(fds.data(), fds.size(), waitMs);
            // On EINTR every revents is still the zero it was built with, so the dispatch loop
            // does nothing and the loop starts over.
            if (ready < 0 && errno != EINTR)
                return 2;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                const pollfd &p = fds[i];
                if (!p.revents)
                    continue;
                if (i >= controlFds)
                    _relay.handle(p.fd, p.revents);
                else if (p.fd == sigtermPipe[0])
                    endBySigterm();
                else if (p.revents & (POLLIN | POLLHUP | POLLERR))
                    readFrom(p.fd);
            }
        }
    }

private:
    // ------------------------------------------------------------ ending

    void recordExit(const char *reason) {
        // Opened and closed for each entry, so the line is on disk before the process exits.
        // Failure to open is silent.
        if (std::FILE *log = std::fopen(_exitLog.c_str(), "a")) {
            std::fprintf(log, "%s\n", reason);
            std::fclose(log);
        }
    }

    [[noreturn]] void endWith(const char *reason, int code) {
        recordExit(reason);
        // std::exit flushes stdio but does not destroy automatic objects, so StandinCore's
        // destructor is not run. The kernel closes the sockets.
        std::exit(code);
    }

    [[noreturn]] void endBySigterm() {
        recordExit("sigterm");
        // Die of the signal itself, as the real core would: the client reads the exit code.
        std::signal(SIGTERM, SIG_DFL);
        std::raise(SIGTERM);
        std::exit(128 + SIGTERM);
    }

    // ------------------------------------------------------------ timers

    void after(long long ms, std::function<void()> fn) {
        _timers.push_back(Timer{nowMs() + ms, _nextSeq++, std::move(fn)});
        // Keeps the vector sorted by due time, then seq, so front() is always the next timer to
        // run.
        std::sort(_timers.begin(), _timers.end(),
                  [](const Timer &a, const Timer &b) { return a.due != b.due ? a.due < b.due : a.seq < b.seq; });
    }

    void every(long long ms, std::function<void()> fn) {
        // Reschedules itself ms after each run rather than after the previous due time, so a late
        // loop drifts instead of firing a burst to catch up.
        after(ms, [this, ms, fn] {
            fn();
            every(ms, fn);
        });
    }

    void runDueTimers() {
        while (!_timers.empty() && _timers.front().due <= nowMs()) {
            // The timer is removed before it is called, because the callback may schedule timers
            // and re-sort the vector. nowMs is re-read on each pass, so zero-delay timers added
            // here run in the same pass.
            Timer timer = std::move(_timers.front());
            _timers.erase(_timers.begin());
            timer.fn();
        }
    }

    // ------------------------------------------------------------ connection

    int openConnection() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path longer than sun_path is cut to fit. The last byte keeps the zero from the
        // zero-initialised address.
        std::strncpy(address.sun_path, _socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void connectNow() {
        const int fd = openConnection();
        if (fd < 0) {
            // Each successful connect clears the line buffer, so a partial line from an earlier
            // connection is never joined to new input.
            after(50, [this] { connectNow(); }); // the socket is not there yet
            return;
        }
        _fd = fd;
        _buffer.clear();
        std::printf("core stand-in connected\n");
        std::fflush(stdout);
        // Happens once per process. After secondConnectDelayMs (default 100), a second connection
        // becomes the control socket. The first one moves to _extraFd and stays polled, and
        // anything read from it is discarded.
        if (_scenario.value("connectTwice", false) && !_connectedTwice) {
            _connectedTwice = true;
            after(_scenario.value("secondConnectDelayMs", 100), [this] {
                // The first connection stays open on our side; the client is to drop it.
                const int second = openConnection();
                if (second < 0)
                    return;
                _extraFd = _fd;
                _fd = second;
                _buffer.clear();
            });
        }
    }

    void readFrom(int fd) {
        char chunk[65536];
        // Reads at most 64 KiB per readiness. A zero or failed read closes the descriptor: losing
        // the extra connection just forgets it, while losing the main one schedules a reconnect.
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0) {
            ::close(fd);
            if (fd == _extraFd) {
                _extraFd = -1;
                return;
            }
            _fd = -1;
            _buffer.clear();
            after(50, [this] { connectNow(); }); // the client dropped us: come back
            return;
        }
        // Bytes from the superseded connection are dropped without being transcribed.
        if (fd != _fd)
            return;
        _buffer.append(chunk, static_cast<size_t>(n));
        std::size_t start = 0;
        // Each complete line goes to the transcript without its newline and is then handled. The
        // unterminated tail stays buffered; for example, "a\nb" handles "a" and keeps "b".
        for (std::size_t nl; (nl = _buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string line = _buffer.substr(start, nl - start);
            if (_transcript) {
                std::fwrite(line.data(), 1, line.size(), _transcript);
                std::fputc('\n', _transcript);
                std::fflush(_transcript);
            }
            handleLine(line);
        }
        _buffer.erase(0, start);
    }

    void writeRaw(const std::string &bytes) {
        if (_fd < 0)
            return;
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A partial send resumes where it stopped. MSG_NOSIGNAL, together with the ignored
            // SIGPIPE, turns a closed peer into an error return, and any error other than EINTR
            // abandons the rest silently.
            const ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // ------------------------------------------------------------ protocol

    Json behaviourFor(const std::string &method) {
        const auto actions = _scenario.find("actions");
        if (actions == _scenario.end() || !actions->contains(method))
            return Json::object();
        // An object entry applies to every call. An array gives one entry per call, and its last
        // entry repeats once calls outrun it. For example, [{"reply":"none"},{}] ignores the first
        // call and answers every later one normally.
        const Json &entry = (*actions)[method];
        if (!entry.is_array())
            return entry;
        if (entry.empty())
            return Json::object();
        // Post-increment, so the first call uses index 0; _calls counts only methods with array
        // entries.
        const std::size_t index = std::min(_calls[method]++, entry.size() - 1);
        return entry[index];
    }

    void handleLine(const std::string &line) {
        const Json request = Json::parse(line, nullptr, false);
        // Lines that are not JSON objects with a method get no reply, but they are already in the
        // transcript.
        if (request.is_discarded() || !request.is_object() || !request.contains("method"))
            return;
        const std::string method = request.value("method", std::string());
        // A missing id is echoed back as null.
        const Json id = request.contains("id") ? request["id"] : Json();
        const Json data = request.contains("data") ? request["data"] : Json();
        const Json behaviour = behaviourFor(method);
        const std::string mode = behaviour.value("reply", std::string("normal"));

        // Exits with exitCode (default 1) before any state changes and without writing the exit
        // log.
        if (mode == "crash") {
            std::fprintf(stderr, "core stand-in: crashing at %s\n", method.c_str());
            std::exit(behaviour.value("exitCode", 1));
        }
        if (mode == "signal") {
            // Raises the given signal (default SIGKILL) with its default action. If that action
            // does not end the process, the call is answered normally.
            std::signal(behaviour.value("signal", SIGKILL), SIG_DFL);
            std::raise(behaviour.value("signal", SIGKILL));
        }
        // "refuse": the core answers without doing what was asked (a refused close).
        Json answer = behaviour.value("refuse", false) ? Json() : handle(method, data);
        // The state change has already been applied, but the client never gets an answer.
        if (mode == "none")
            return;
        // The send waits on the timer queue while other lines are served, so a later reply with a
        // smaller delay can overtake this one.
        const long long delay = behaviour.value("delayMs", 0);
        if (mode == "raw") {
            // Sent verbatim with every "{id}" replaced by the id when it is a string, or by
            // nothing otherwise. No newline is added, and a raw shutdown reply does not end the
            // process.
            std::string raw = behaviour.value("raw", std::string());
            const std::string idText = id.is_string() ? id.get<std::string>() : std::string();
            for (std::size_t at; (at = raw.find("{id}")) != std::string::npos;)
                raw.replace(at, 4, idText);
            after(delay, [this, raw] { writeRaw(raw); });
            return;
        }
        if (mode == "data")
            answer = behaviour.contains("data") ? behaviour["data"] : Json();

        Json reply = Json::object();
        reply["method"] = method;
        // A null answer, such as from a refused call, leaves out the data field entirely.
        if (!answer.is_null())
            reply["data"] = answer;
        reply["id"] = id;
        const std::string bytes = reply.dump() + "\n";
        // Shutdown exits only after its reply has been written, unless exitOnShutdown is false.
        const bool exitAfter = method == "shutdown" && _scenario.value("exitOnShutdown", true);

        if (behaviour.contains("chunks")) {
            // Pieces of the given sizes, the rest last, each a little later than the one before.
            const long long spacing = behaviour.value("chunkDelayMs", 20);
            std::size_t offset = 0;
            long long when = delay;
            for (const Json &size : behaviour["chunks"]) {
                // Example: a 50-byte reply with chunks [10,5], zero delay and 20 ms spacing sends
                // 10 bytes at 0 ms, 5 at 20 ms and the remaining 35 at 40 ms. A size beyond what
                // is left takes only the rest, so later pieces are empty.
                const std::size_t length = std::min<std::size_t>(size.get<std::size_t>(), bytes.size() - offset);
                const std::string piece = bytes.substr(offset, length);
                after(when, [this, piece] { writeRaw(piece); });
                offset += length;
                when += spacing;
            }
            const std::string rest = bytes.substr(offset);
            after(when, [this, rest, exitAfter] {
                writeRaw(rest);
                if (exitAfter)
                    endWith("shutdown", 0);
            });
            return;
        }
        after(delay, [this, bytes, exitAfter] {
            writeRaw(bytes);
            if (exitAfter)
                endWith("shutdown", 0);
        });
    }

    static std::string text(const Json &data) {
        // Data that is not a string reads as empty.
        return data.is_string() ? data.get<std::string>() : std::string();
    }

    Json handle(const std::string &method, const Json &data) {
        if (method == "initClash") {
            _homeDir = text(data);
            _initialised = true;
            return true;
        }
        if (method == "getIsInit")
            return _initialised;
        if (method == "getIsRunning" || method == "forceGc")
            return true;
        if (method == "shutdown") {
            // Stops the listener and drops relay connections. The process exit itself follows the
            // reply in handleLine.
            _listening = false;
            _relay.stopListening();
            _relay.closeAll();
            return true;
        }
        if (method == "updateConfig")
            return loadConfig(text(data));
        if (method == "changeProxy")
            return changeProxy(text(data));
        if (method == "getTraffic")
            return traffic(_relay.takeSinceLast());
        if (method == "getTotalTraffic")
            return traffic(_relay.totals());
        if (method == "resetTraffic") {
            _relay.resetTotals();
            return true;
        }
        if (method == "asyncTestDelay") {
            // data is JSON text carrying proxy-name. Known proxies and DIRECT get a delay of
            // 20..199 from a hash of the name, the same for a given name within a run. Any other
            // name gets -1.
            const Json params = Json::parse(text(data), nullptr, false);
            const std::string name = params.is_object() ? params.value("proxy-name", std::string()) : std::string();
            Json delay = Json::object();
            delay["name"] = name;
            delay["value"] = knowsProxy(name) ? 20 + static_cast<int>(std::hash<std::string>{}(name) % 180) : -1;
            return delay;
        }
        if (method == "getConnections") {
            // Real relay connections come first, then synthetic ones. memory is always 0.
            Json answer = Json::object();
            answer["downloadTotal"] = _relay.totals().down;
            answer["uploadTotal"] = _relay.totals().up;
            answer["connections"] = _relay.records();
            for (const Json &c : _connections)
                answer["connections"].push_back(c);
            answer["memory"] = 0;
            return answer;
        }
        if (method == "closeConnections") {
            _relay.closeAll();
            // Synthetic connections each get a close event sent as an object.
            for (const Json &c : _connections)
                pushEvent("close", c, false);
            _connections.clear();
            return true;
        }
        if (method == "closeConnection") {
            const std::string id = text(data);
            // Relay ids are tried first, then synthetic ones. An id matching neither answers
            // false.
            if (_relay.close(id))
                return true;
            const auto it = std::find_if(_connections.begin(), _connections.end(),
                                         [&](const Json &c) { return c.value("id", std::string()) == id; });
            if (it == _connections.end())
                return false;
            const Json closed = *it;
            _connections.erase(it);
            pushEvent("close", closed, false);
            return true;
        }
        if (method == "startListener") {
            // Like the real core: a port it cannot bind (another program holds it) fails the start.
            const bool listening = openMixedPort();
            _listening = listening;
            return listening;
        }
        if (method == "stopListener") {
            _listening = false;
            _relay.stopListening();
            return true;
        }
        if (method == "getProfile")
            return "";
        return "";
    }

    Json loadConfig(const std::string &text) {
        const Json request = Json::parse(text, nullptr, false);
        // Validation happens before anything is cleared, so a rejected config leaves the previous
        // proxies and groups in place. Success answers an empty string.
        if (!request.is_object() || !request.contains("config") || !request["config"].is_object())
            return "配置解析失败: 缺少 config";
        const Json &config = request["config"];
        _proxies.clear();
        _groups.clear();
        _mode = config.value("mode", std::string("rule"));
        // A missing or non-integer mixed-port means 0, which means no listener.
        _mixedPort = config.contains("mixed-port") && config["mixed-port"].is_number_integer()
                         ? config["mixed-port"].get<int>()
                         : 0;
        // Rebinds only while listening and only when the port changed. With the new port at 0,
        // this stops the listener.
        if (_listening && _relay.port() != _mixedPort)
            openMixedPort();
        if (config.contains("proxies") && config["proxies"].is_array()) {
            for (const Json &proxy : config["proxies"])
                if (proxy.is_object() && proxy.contains("name") && proxy["name"].is_string())
                    _proxies.push_back(proxy["name"].get<std::string>());
        }
        if (config.contains("proxy-groups") && config["proxy-groups"].is_array()) {
            for (const Json &group : config["proxy-groups"]) {
                if (!group.is_object() || !group.contains("name") || !group["name"].is_string())
                    continue;
                Group g;
                if (group.contains("proxies") && group["proxies"].is_array())
                    for (const Json &member : group["proxies"])
                        if (member.is_string())
                            g.members.push_back(member.get<std::string>());
                // The first member is the initial selection, and an empty group has none. A later
                // group with the same name replaces an earlier one.
                if (!g.members.empty())
                    g.now = g.members.front();
                _groups[group["name"].get<std::string>()] = g;
            }
        }
        if (!_groups.count("GLOBAL")) {
            // Like the real core: a built-in group that can select any proxy or group.
            Group global;
            // Example: proxies A and B plus a group named Proxy give members DIRECT, REJECT, A, B,
            // Proxy, with DIRECT selected. Groups are added in the map's sorted name order.
            global.members = {"DIRECT", "REJECT"};
            global.members.insert(global.members.end(), _proxies.begin(), _proxies.end());
            for (const auto &[name, group] : _groups)
                global.members.push_back(name);
            global.now = "DIRECT";
            _groups["GLOBAL"] = global;
        }
        const Json params = request.value("params", Json::object());
        if (params.is_object() && params.contains("selected-map") && params["selected-map"].is_object()) {
            // Overrides the selection of known groups. Unlike changeProxy, values are not checked
            // against the group's members.
            for (const auto &[group, proxy] : params["selected-map"].items()) {
                auto it = _groups.find(group);
                if (it != _groups.end() && proxy.is_string())
                    it->second.now = proxy.get<std::string>();
            }
        }
        // Even a config with no proxies counts as loaded; changeProxy is refused until then.
        _configLoaded = true;
        return "";
    }

    Json changeProxy(const std::string &text) {
        // Checks run in order: the text parses, a config is loaded, the group exists, and the
        // proxy is one of its members. Success answers an empty string.
        const Json params = Json::parse(text, nullptr, false);
        if (!params.is_object())
            return "参数解析失败";
        const std::string group = params.value("group-name", std::string());
        const std::string proxy = params.value("proxy-name", std::string());
        if (!_configLoaded)
            return "配置未加载";
        const auto it = _groups.find(group);
        if (it == _groups.end())
            return "找不到代理组: " + group;
        if (std::find(it->second.members.begin(), it->second.members.end(), proxy) == it->second.members.end())
            return "代理组 " + group + " 中没有 " + proxy;
        it->second.now = proxy;
        return "";
    }

    // ------------------------------------------------------------ mixed port

    static Json traffic(Relay::Counters counters) {
        Json answer = Json::object();
        answer["up"] = counters.up;
        answer["down"] = counters.down;
        return answer;
    }

    bool openMixedPort() {
        // With listen false it reports success without binding, so _listening becomes true with no
        // real port open.
        if (!_scenario.value("listen", true))
            return true;
        if (_mixedPort <= 0) {
            // No mixed port configured (nothing loaded yet): no listener, as in the real core.
            _relay.stopListening();
            return true;
        }
        std::string error;
        if (_relay.listen(_mixedPort, error))
            return true;
        std::fprintf(stderr, "core stand-in: cannot listen on 127.0.0.1:%d: %s\n", _mixedPort, error.c_str());
        return false;
    }

    Json chainOfNewConnections() const {
        // direct mode gives ["DIRECT"]. global uses GLOBAL, and any other mode uses the group
        // named "Proxy", followed by its selection when it has one. Rule mode with Proxy selecting
        // A gives ["Proxy","A"].
        if (_mode == "direct")
            return Json::array({"DIRECT"});
        const std::string group = _mode == "global" ? "GLOBAL" : "Proxy";
        const auto it = _groups.find(group);
        Json chain = Json::array({group});
        if (it != _groups.end() && !it->second.now.empty())
            chain.push_back(it->second.now);
        return chain;
    }

    bool knowsProxy(const std::string &name) const {
        // REJECT and group names count as unknown, so their delay is -1.
        return std::find(_proxies.begin(), _proxies.end(), name) != _proxies.end() || name == "DIRECT";
    }

    Json makeConnection() {
        const unsigned long long n = ++_connectionSerial;
        Json metadata = Json::object();
        metadata["network"] = n % 3 == 0 ? "udp" : "tcp";
        metadata["type"] = n % 2 == 0 ? "HTTPS" : "HTTP";
        metadata["sourceIP"] = "127.0.0.1";
        metadata["destinationIP"] = "127.0.0." + std::to_string(2 + n % 250);
        metadata["sourcePort"] = std::to_string(40000 + n % 20000);
        metadata["destinationPort"] = n % 2 == 0 ? "443" : "80";
        metadata["host"] = "host" + std::to_string(n) + ".example";
        metadata["processPath"] = "/Applications/Example.app/Contents/MacOS/Example";
        Json connection = Json::object();
        connection["id"] = "standin-" + std::to_string(n);
        connection["metadata"] = metadata;
        connection["upload"] = static_cast<long long>(n * 100);
        connection["download"] = static_cast<long long>(n * 1000);
        connection["start"] = "2025-03-01T09:05:07.042Z";
        connection["chains"] = Json::array({"Proxy"});
        connection["rule"] = "Match";
        connection["rulePayload"] = "";
        return connection;
    }

    void pushNewConnection() {
        // Synthetic traffic appears only while the client wants the mixed port open.
        if (!_listening)
            return;
        Json connection = makeConnection();
        _connections.push_back(connection);
        pushEvent("request", connection, true);
    }

    // Connection events carry their payload as JSON text or as a map; the client reads both.
    void pushEvent(const std::string &type, const Json &connection, bool asText) {
        Json payload = Json::object();
        payload["type"] = type;
        payload["data"] = connection;
        Json event = Json::object();
        event["method"] = "message";
        // The payload {type, data} is wrapped as a "message". With asText it becomes a JSON
        // string, and when no control socket is connected the write is silently skipped.
        event["data"] = asText ? Json(payload.dump()) : payload;
        writeRaw(event.dump() + "\n");
    }

    struct Group {
        // Members keep configuration order. now is the current selection, empty when none.
        std::vector<std::string> members;
        std::string now;
    };

    std::string _socketPath;
    std::string _ffiDir;
    std::string _logLevel;
    Json _scenario;
    // Null when the transcript could not be opened; lines then go unrecorded.
    std::FILE *_transcript = nullptr;
    pid_t _parent = 0;
    int _fd = -1;
    // The first connection, kept open after connectTwice until its peer closes it.
    int _extraFd = -1;
    bool _connectedTwice = false;
    std::string _buffer;
    std::vector<Timer> _timers;
    unsigned long long _nextSeq = 0;
    // Per-method count of calls consumed from array scenario entries.
    std::map<std::string, std::size_t> _calls;

    bool _initialised = false;
    std::string _homeDir;
    bool _configLoaded = false;
    std::vector<std::string> _proxies;
    std::map<std::string, Group> _groups;
    // Whether the client has the mixed port started; it gates synthetic events.
    bool _listening = false;
    std::string _mode = "rule";
    // From the last loaded config; 0 means no listener.
    int _mixedPort = 0;
    // Constructed before the constructor body runs, so its callbacks can be assigned there.
    Relay _relay;
    std::string _exitLog;
    // Synthetic connections, reported after the relay's real ones.
    std::vector<Json> _connections;
    unsigned long long _connectionSerial = 0;
};

} // namespace

int main(int argc, char **argv) {
    // Exit code 64 means wrong usage and 65 an unreadable scenario. A missing scenario file reads
    // as empty text, which fails to parse and also gives 65.
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <socket path> <ffi log directory> <log level>\n", argv[0]);
        return 64;
    }
    Json scenario = Json::object();
    if (const char *path = std::getenv("CORE_STANDIN_SCENARIO"); path && *path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        scenario = Json::parse(text.str(), nullptr, false);
        if (!scenario.is_object()) {
            std::fprintf(stderr, "core stand-in: unreadable scenario %s\n", path);
            return 65;
        }
    }
    // ignoreSigterm makes SIGTERM ignored. Otherwise the handler is installed only if the pipe
    // exists, and without it SIGTERM kills the process without writing the exit log.
    if (scenario.value("ignoreSigterm", false)) {
        std::signal(SIGTERM, SIG_IGN);
    } else if (::pipe2(sigtermPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        std::signal(SIGTERM, onSigterm);
    }
    // Writes to closed sockets then fail with an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    StandinCore core(argv[1], argv[2], argv[3], std::move(scenario));
    return core.run();
}
