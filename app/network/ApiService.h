#pragma once

#include "models/LoginModel.h"
#include "models/NodeModel.h"
#include "models/SysConfigModel.h"
#include "models/UpdateVersionModel.h"
#include "models/UserModel.h"

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <exception>
#include <variant>

// Why the service did not hand out the account's authorised node.
struct AuthUserError {
    QString errorMsg;
    int errorCode = 0;

    bool operator==(const AuthUserError &) const = default;
};

// The facade through which the client uses the proxy service: sign-in, registration, sign-out,
// the node list, the account, the system configuration, the version check and the authorised
// node. Every call goes through HttpClient; failures are logged here and rethrown unchanged
// (TransportException, HttpException, JsonTypeError), except fetchAuthUser, which answers them.
class ApiService {
public:
    // The client's own version, sent with the version check.
    inline static const QString kAppVersion = QStringLiteral("2.2.3");
    // The version check asks every server once, each for at most kVersionCheckBoundMs, and
    // gives up after kVersionCheckTotalMs in all: the start waits no longer for it.
    static constexpr qint64 kVersionCheckBoundMs = 3000;
    static constexpr qint64 kVersionCheckTotalMs = 10000;

    static ApiService &instance();

    QCoro::Task<void> initialize();
    bool isInitialized() const { return _initialized; }

    QCoro::Task<LoginModel> login(QString email, QString password);
    // True when the service answered "ret" 1.
    QCoro::Task<bool> registerUser(QString email, QString password, QString name);
    // Signs out locally whatever the service answers; true when it answered "ret" 1.
    QCoro::Task<bool> logout();
    QCoro::Task<QList<NodeModel>> fetchNodes();
    QCoro::Task<UserModel> fetchUserInfo();
    QCoro::Task<SysConfigModel> fetchSysConfig();
    QCoro::Task<UpdateVersionModel> fetchUpdateVersion();
    // Never throws: the node, or why there is none (errorCode -1 for a failed request).
    QCoro::Task<std::variant<NodeModel, AuthUserError>> fetchAuthUser();
    QCoro::Task<bool> isLoggedIn();

    void resetForTests() { _initialized = false; }

private:
    ApiService() = default;
    ApiService(const ApiService &) = delete;
    ApiService &operator=(const ApiService &) = delete;

    QCoro::Task<LoginModel> signIn(QString email, QString password);
    QCoro::Task<QList<NodeModel>> loadNodes();
    QCoro::Task<bool> signOut();

    bool _initialized = false;
};
