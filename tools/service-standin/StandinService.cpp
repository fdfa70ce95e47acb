#include "StandinService.h"

#include <openssl/rand.h>

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace {

const std::string kLogin = "/api/client/v3/login";
const std::string kRegister = "/api/client/v2/register";
const std::string kLogout = "/api/client/v3/logout";
const std::string kNodes = "/api/client/v4/nodes";
const std::string kUserInfo = "/api/client/v4/userinfo";
const std::string kConfig = "/api/client/v3/getconfig";
const std::string kVersion = "/api/client/v3/version";
const std::string kAuthUser = "/api/client/v3/authUser";

// How long a "slow" answer holds back, unless a fault change or shutdown releases it earlier.
constexpr auto kSlowHold = std::chrono::seconds(30);

StandinService::Json defaultSysConfig() {
    return {{"app_name", "Ruvena"},
            {"app_url", "https://example.com/"},
            {"affurl", "https://example.com/aff"},
            {"user_login_url", "https://example.com/user/login"},
            {"user_login_url_ke", "https://example.com/user/login-ke"},
            {"user_buy", "https://example.com/user/shop"},
            {"user_ticket", "https://example.com/user/ticket"},
            {"user_reg", "https://example.com/auth/register"},
            {"user_reset", "https://example.com/password/reset"},
            {"user_tutorial", "https://example.com/doc"},
            {"user_rofile", "https://example.com/user/profile"},
            {"user_download", "https://example.com/download"},
            {"tag", 1}};
}

StandinService::Json defaultVersion() {
    return {{"id", 1},
            {"appname", "Ruvena"},
            {"appversion", "2.2.3"},
            {"appdownload", "https://example.com/download/mac"},
            {"appmsg", "已是最新版本"},
            {"appdown", "https://example.com/download"},
            {"versionupdate", 0}};
}

} // namespace

StandinService::StandinService(Json nodes, std::chrono::seconds tokenLifetime)
    : _tokenLifetime(tokenLifetime), _nodes(std::move(nodes)), _sysConfig(defaultSysConfig()),
      _version(defaultVersion()) {
    if (!_nodes.is_array())
        throw std::runtime_error("the node fixture must be a JSON list");
    _authNode = _nodes.empty() ? Json::object() : _nodes.front();
}

StandinService::~StandinService() {
    shutdown();
}

void StandinService::start(const std::vector<InstanceSetup> &setups) {
    for (const auto &setup : setups) {
        auto instance = std::make_unique<Instance>();
        instance->index = static_cast<int>(_instances.size());
        instance->setup = setup;
        if (!listen(*instance))
            throw std::runtime_error("cannot listen on port " + std::to_string(setup.port));
        _instances.push_back(std::move(instance));
    }
}

bool StandinService::listen(Instance &instance) {
    std::unique_ptr<httplib::Server> server;
    if (instance.setup.scheme == "https") {
        const CertificateAuthority &ca = instance.setup.untrusted ? _untrusted : _trusted;
        server = std::make_unique<httplib::SSLServer>(ca.serverCertificate(), ca.serverKey());
    } else {
        server = std::make_unique<httplib::Server>();
    }
    const int index = instance.index;
    auto handler = [this, index](const httplib::Request &req, httplib::Response &res) { handle(index, req, res); };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);
    server->set_keep_alive_timeout(2);
    // A few workers per instance are plenty, and keep many parallel test runs light.
    server->new_task_queue = [] { return new httplib::ThreadPool(4); };

    if (instance.setup.port == 0) {
        const int port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0)
            return false;
        instance.setup.port = port;
    } else if (!server->bind_to_port("127.0.0.1", instance.setup.port)) {
        return false;
    }
    httplib::Server *raw = server.get();
    instance.server = std::move(server);
    instance.thread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() only reaches a server that already runs: do not hand out one that does not yet.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    instance.down = false;
    return true;
}

void StandinService::stopListening(Instance &instance) {
    if (!instance.server)
        return;
    {
        std::lock_guard lock(_mutex);
        ++_generation;
    }
    _released.notify_all();
    instance.server->stop();
    if (instance.thread.joinable())
        instance.thread.join();
    instance.server.reset();
    instance.down = true;
}

void StandinService::shutdown() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _released.notify_all();
    for (auto &instance : _instances)
        stopListening(*instance);
}

void StandinService::addUser(const std::string &email, const std::string &password, const std::string &name) {
    std::lock_guard lock(_mutex);
    const int id = static_cast<int>(_accounts.size()) + 1;
    _accounts[email] = Account{id, email, password, name};
}

StandinService::Json StandinService::describeInstances() const {
    Json list = Json::array();
    for (const auto &instance : _instances) {
        list.push_back({{"index", instance->index},
                        {"url", instance->setup.scheme + "://127.0.0.1:" + std::to_string(instance->setup.port)},
                        {"untrusted", instance->setup.untrusted}});
    }
    return list;
}

std::optional<StandinService::Fault> StandinService::faultFor(int instance, const std::string &path) const {
    for (const auto &key : {std::make_pair(instance, path), std::make_pair(instance, std::string("*")),
                            std::make_pair(-1, path), std::make_pair(-1, std::string("*"))}) {
        if (auto it = _faults.find(key); it != _faults.end())
            return it->second;
    }
    return std::nullopt;
}

void StandinService::handle(int instance, const httplib::Request &req, httplib::Response &res) {
    std::optional<Fault> fault;
    {
        std::lock_guard lock(_mutex);
        Json headers = Json::object();
        for (const char *name : {"Authorization", "Content-Type", "Accept"}) {
            if (req.has_header(name))
                headers[name] = req.get_header_value(name);
        }
        Json query = Json::object();
        for (const auto &[key, value] : req.params)
            query[key] = value;
        _requests.push_back({{"instance", instance},
                             {"method", req.method},
                             {"path", req.path},
                             {"query", query},
                             {"headers", headers},
                             {"body", req.body}});
        fault = faultFor(instance, req.path);
    }

    if (fault) {
        if (fault->kind == "slow") {
            hold(kSlowHold);
        } else if (fault->kind == "trickle") {
            route(req, res);
            return trickle(res, fault->interval);
        } else if (fault->kind == "huge") {
            route(req, res);
            return huge(res, fault->size);
        } else if (fault->kind == "hugeLength") {
            return hugeLength(res, fault->size);
        } else if (fault->kind == "status500") {
            return reply(res, 500, envelope(0, "服务器内部错误"));
        } else if (fault->kind == "status401") {
            return reply(res, 401, envelope(-1, "登录已过期，请重新登录"));
        } else if (fault->kind == "ret0") {
            Json body = {{"ret", 0}};
            if (fault->hasMessage)
                body["msg"] = fault->message;
            return reply(res, 200, body);
        } else if (fault->kind == "notjson") {
            res.status = 200;
            res.set_content("<html><body>维护中</body></html>", "text/html; charset=utf-8");
            return;
        } else if (fault->kind == "down") {
            // Per path the server cannot refuse the connection any more: it drops it mid-answer.
            res.status = 200;
            res.set_content_provider(64, "application/json",
                                     [](std::size_t, std::size_t, httplib::DataSink &) { return false; });
            return;
        } else if (fault->kind == "script") {
            res.status = fault->status;
            res.set_content(fault->body, "application/json");
            return;
        }
    }
    route(req, res);
}

void StandinService::route(const httplib::Request &req, httplib::Response &res) {
    const std::string &path = req.path;
    Json body;
    if (req.method == "POST" && !req.body.empty()) {
        body = Json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return reply(res, 400, envelope(0, "请求格式错误"));
    }
    auto text = [&](const char *key) -> std::string {
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                                 : std::string();
    };

    if (path == kLogin && req.method == "POST") {
        std::lock_guard lock(_mutex);
        auto it = _accounts.find(text("email"));
        if (it == _accounts.end() || it->second.password != text("password"))
            return reply(res, 200, envelope(0, "邮箱或者密码错误"));
        const std::string token = newToken();
        _sessions[token] = Session{it->second.email, std::chrono::steady_clock::now() + _tokenLifetime};
        Json data = {{"access_token", token},
                     {"user", userRecord(it->second)},
                     {"tutorial", "https://example.com/doc"},
                     {"subUrl", "https://example.com/sub/" + std::to_string(it->second.id)}};
        return reply(res, 200, envelope(1, "登录成功", data));
    }
    if (path == kRegister && req.method == "POST") {
        const std::string email = text("email"), password = text("password"), name = text("name");
        if (email.empty() || password.empty())
            return reply(res, 200, envelope(0, "邮箱和密码不能为空"));
        std::lock_guard lock(_mutex);
        if (_accounts.count(email))
            return reply(res, 200, envelope(0, "邮箱已被注册"));
        const int id = static_cast<int>(_accounts.size()) + 1;
        _accounts[email] = Account{id, email, password, name};
        return reply(res, 200, envelope(1, "注册成功"));
    }
    if (path == kVersion && req.method == "GET") {
        std::lock_guard lock(_mutex);
        return reply(res, 200, envelope(1, "ok", _version));
    }
    if (path == kConfig && req.method == "GET") {
        std::lock_guard lock(_mutex);
        return reply(res, 200, envelope(1, "ok", _sysConfig));
    }

    const bool known = (path == kLogout && req.method == "POST") ||
                       ((path == kNodes || path == kUserInfo || path == kAuthUser) && req.method == "GET");
    if (!known)
        return reply(res, 404, envelope(0, "接口不存在"));

    auto account = authorise(req);
    if (!account)
        return reply(res, 401, envelope(-1, "登录已过期，请重新登录"));

    std::lock_guard lock(_mutex);
    if (path == kLogout) {
        const std::string header = req.get_header_value("Authorization");
        _sessions.erase(header.substr(std::string("Bearer ").size()));
        return reply(res, 200, envelope(1, "登出成功"));
    }
    if (path == kNodes)
        return reply(res, 200, envelope(1, "ok", _nodes));
    if (path == kUserInfo)
        return reply(res, 200, envelope(1, "ok", _userInfoOverride.value_or(accountRecord(*account))));
    return reply(res, 200, envelope(1, "ok", _authNode));
}

std::optional<StandinService::Account> StandinService::authorise(const httplib::Request &req) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::lock_guard lock(_mutex);
    auto session = _sessions.find(header.substr(prefix.size()));
    if (session == _sessions.end() || session->second.expiresAt <= std::chrono::steady_clock::now())
        return std::nullopt;
    auto account = _accounts.find(session->second.email);
    if (account == _accounts.end())
        return std::nullopt;
    return account->second;
}

StandinService::Json StandinService::userRecord(const Account &account) const {
    return {{"id", account.id},
            {"email", account.email},
            {"name", account.name},
            {"created_at", "2025-01-01 08:00:00"},
            {"port", 10000 + account.id},
            {"uuid", "0f8e5a52-8c1b-4bd0-9c51-0000000000" + std::to_string(10 + account.id % 90)},
            {"transfer_enable", 107374182400LL},
            {"u", 1048576},
            {"d", 52428800},
            {"t", 1735689600},
            {"enable", 1},
            {"expired_at", "2026-12-31 23:59:59"},
            {"status", 1}};
}

StandinService::Json StandinService::accountRecord(const Account &account) const {
    return {{"id", account.id},
            {"nickname", account.name},
            {"account", account.email},
            {"port", 10000 + account.id},
            {"transfer_enable", 107374182400LL},
            {"unusedTraffic", "99.95GB"},
            {"u", 1048576},
            {"d", 52428800},
            {"t", 1735689600},
            {"enable", 1},
            {"speed_limit", 0},
            {"credit", 0},
            {"expired_at", "2026-12-31 23:59:59"},
            {"level", "1"},
            {"last_login", 1735689600},
            {"invite_num", 3},
            {"status", 1}};
}

std::string StandinService::newToken() {
    unsigned char bytes[24];
    RAND_bytes(bytes, sizeof bytes);
    std::ostringstream out;
    for (unsigned char b : bytes)
        out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b);
    return out.str();
}

void StandinService::hold(std::chrono::milliseconds hold) {
    std::unique_lock lock(_mutex);
    const unsigned long generation = _generation;
    _released.wait_for(lock, hold, [&] { return _stopping || _generation != generation; });
}

void StandinService::trickle(httplib::Response &res, long long intervalMs) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const std::string type = res.get_header_value("Content-Type");
    res.set_content_provider(body->size(), type.empty() ? "application/json" : type,
                             [this, body, intervalMs](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                 if (!sink.write(body->data() + offset, 1))
                                     return false;
                                 ++_bodyBytesSent;
                                 std::unique_lock lock(_mutex);
                                 const unsigned long generation = _generation;
                                 return !_released.wait_for(lock, std::chrono::milliseconds(intervalMs), [&] {
                                     return _stopping || _generation != generation;
                                 });
                             });
}

void StandinService::huge(httplib::Response &res, long long size) {
    auto answer = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    // Not a type the server compresses: the client is to get every byte as it was sent.
    res.set_chunked_content_provider(
        "application/octet-stream",
        [this, answer, size, sent = 0LL](std::size_t, httplib::DataSink &sink) mutable {
            static const std::string spaces(64 * 1024, ' ');
            if (sent >= size) {
                sink.write(answer->data(), answer->size());
                sink.done();
                return true;
            }
            const auto piece = static_cast<std::size_t>(std::min<long long>(spaces.size(), size - sent));
            if (!sink.write(spaces.data(), piece))
                return false;
            sent += static_cast<long long>(piece);
            _bodyBytesSent += static_cast<long long>(piece);
            std::lock_guard lock(_mutex);
            return !_stopping;
        });
}

void StandinService::hugeLength(httplib::Response &res, long long size) {
    res.status = 200;
    res.set_content_provider(static_cast<std::size_t>(size), "application/json",
                             [this](std::size_t, std::size_t, httplib::DataSink &) {
                                 hold(kSlowHold);
                                 return false;
                             });
}

void StandinService::reply(httplib::Response &res, int status, const Json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

StandinService::Json StandinService::envelope(int ret, const std::string &msg, std::optional<Json> data) {
    Json body = {{"ret", ret}, {"msg", msg}};
    if (data)
        body["data"] = *data;
    return body;
}

StandinService::Json StandinService::command(const Json &cmd) {
    const std::string name = cmd.value("cmd", "");
    auto fail = [](const std::string &error) { return Json{{"ok", false}, {"error", error}}; };
    auto instanceAt = [&](int index) -> Instance * {
        return index >= 0 && index < static_cast<int>(_instances.size()) ? _instances[index].get() : nullptr;
    };

    if (name == "fault") {
        Fault fault;
        fault.kind = cmd.value("fault", "none");
        if (cmd.contains("msg") && cmd["msg"].is_string()) {
            fault.message = cmd["msg"].get<std::string>();
            fault.hasMessage = true;
        }
        fault.status = cmd.value("status", 200);
        fault.body = cmd.value("body", "");
        fault.size = cmd.value("size", 0LL);
        fault.interval = cmd.value("interval", 100LL);
        const auto key = std::make_pair(cmd.value("instance", -1), cmd.value("path", std::string("*")));
        {
            std::lock_guard lock(_mutex);
            if (fault.kind == "none")
                _faults.erase(key);
            else
                _faults[key] = fault;
            ++_generation;
        }
        _released.notify_all();
        return {{"ok", true}};
    }
    if (name == "down" || name == "up") {
        Instance *instance = instanceAt(cmd.value("instance", -1));
        if (!instance)
            return fail("no such instance");
        if (name == "down") {
            stopListening(*instance);
        } else if (instance->down && !listen(*instance)) {
            return fail("cannot listen again");
        }
        return {{"ok", true}};
    }
    if (name == "sent")
        return {{"ok", true}, {"bytes", _bodyBytesSent.load()}};
    std::lock_guard lock(_mutex);
    if (name == "requests") {
        Json list = _requests;
        if (cmd.value("clear", false))
            _requests.clear();
        return {{"ok", true}, {"requests", list}};
    }
    if (name == "addUser") {
        const std::string email = cmd.value("email", "");
        _accounts[email] = Account{static_cast<int>(_accounts.size()) + 1, email, cmd.value("password", ""),
                                   cmd.value("name", "")};
        return {{"ok", true}};
    }
    if (name == "expireTokens") {
        for (auto &[token, session] : _sessions)
            session.expiresAt = std::chrono::steady_clock::now();
        return {{"ok", true}};
    }
    if (name == "sessions") {
        return {{"ok", true}, {"count", _sessions.size()}};
    }
    if (name == "set") {
        const std::string record = cmd.value("record", "");
        const Json value = cmd.contains("value") ? cmd["value"] : Json();
        if (record == "nodes")
            _nodes = value;
        else if (record == "authUser")
            _authNode = value;
        else if (record == "sysconfig")
            _sysConfig = value;
        else if (record == "version")
            _version = value;
        else if (record == "userinfo")
            _userInfoOverride = value;
        else
            return fail("unknown record");
        return {{"ok", true}};
    }
    return fail("unknown command");
}
