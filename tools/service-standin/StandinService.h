#pragma once

#include "CertificateAuthority.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The service's API on several loopback instances that share one backend, as the real servers
// do: an in-memory account store with expiring tokens, the node list, the system configuration
// and the version record. Every request is recorded, and faults can be switched on per instance
// and per path, so tests can watch a client fail over between "servers".
class StandinService {
public:
    using Json = nlohmann::ordered_json;

    struct InstanceSetup {
        std::string scheme;      // "http" or "https"
        bool untrusted = false;  // https with a certificate of an authority nobody trusts
        int port = 0;            // 0: an ephemeral port
    };

    StandinService(Json nodes, std::chrono::seconds tokenLifetime);
    ~StandinService();

    // Binds every instance on 127.0.0.1; throws std::runtime_error when a port cannot be bound.
    void start(const std::vector<InstanceSetup> &setups);
    void addUser(const std::string &email, const std::string &password, const std::string &name);
    const CertificateAuthority &authority() const { return _trusted; }
    Json describeInstances() const;

    // One control command, one answer: {"ok": true, ...} or {"ok": false, "error": text}.
    Json command(const Json &cmd);
    void shutdown();

private:
    struct Fault {
        std::string kind;  // slow, status500, status401, ret0, notjson, script, trickle, huge, hugeLength
        std::string message;
        bool hasMessage = false;
        int status = 200;
        std::string body;
        long long size = 0;     // huge, hugeLength: bytes of the answer
        long long interval = 100;  // trickle: milliseconds between two bytes
    };
    struct Account {
        int id = 0;
        std::string email;
        std::string password;
        std::string name;
    };
    struct Session {
        std::string email;
        std::chrono::steady_clock::time_point expiresAt;
    };
    struct Instance {
        int index = 0;
        InstanceSetup setup;
        std::unique_ptr<httplib::Server> server;
        std::thread thread;
        bool down = false;
    };

    bool listen(Instance &instance);
    void stopListening(Instance &instance);
    void handle(int instance, const httplib::Request &req, httplib::Response &res);
    void route(const httplib::Request &req, httplib::Response &res);
    std::optional<Fault> faultFor(int instance, const std::string &path) const;
    // The account behind the request's bearer token, or nothing (token missing, unknown or expired).
    std::optional<Account> authorise(const httplib::Request &req);
    Json userRecord(const Account &account) const;
    Json accountRecord(const Account &account) const;
    std::string newToken();

    // The answer route() gave, one byte every interval ms, until it ends or a fault change or
    // shutdown releases the wait.
    void trickle(httplib::Response &res, long long intervalMs);
    // An answer of size bytes of spaces and then route()'s answer, in chunks and without a length.
    void huge(httplib::Response &res, long long size);
    // Headers that announce size bytes, and then no body until released.
    void hugeLength(httplib::Response &res, long long size);
    // Holds the calling worker until a fault change or shutdown, or at most for hold.
    void hold(std::chrono::milliseconds hold);

    static void reply(httplib::Response &res, int status, const Json &body);
    static Json envelope(int ret, const std::string &msg, std::optional<Json> data = std::nullopt);

    mutable std::mutex _mutex;
    std::condition_variable _released;
    unsigned long _generation = 0;
    bool _stopping = false;

    CertificateAuthority _trusted{"Ruvena Test CA"};
    CertificateAuthority _untrusted{"Ruvena Untrusted CA"};
    std::vector<std::unique_ptr<Instance>> _instances;

    std::chrono::seconds _tokenLifetime;
    std::map<std::string, Account> _accounts;
    std::map<std::string, Session> _sessions;
    std::map<std::pair<int, std::string>, Fault> _faults;
    std::vector<Json> _requests;
    // Body bytes handed to the network by trickled and huge answers.
    std::atomic<long long> _bodyBytesSent{0};
    Json _nodes;
    Json _authNode;
    Json _sysConfig;
    Json _version;
    std::optional<Json> _userInfoOverride;
};
