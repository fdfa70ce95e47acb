#pragma once

#include "foundation/Observable.h"
#include "modules/welcome/controllers/PortSelection.h"
#include "routes/Controller.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

// The visible start-up: chooses the core's ports, prepares the API client, checks for a newer
// client, decides whether the user is signed in and opens "/home" or "/login", then loads the
// service's system configuration and, for a signed-in user, the node list in the background.
class WelcomeController : public Controller, public std::enable_shared_from_this<WelcomeController> {
    Q_OBJECT
public:
    static constexpr qint64 kPauseMs = 300;

    // The probe and the store of the port selection; the client's own unless a test hands others.
    explicit WelcomeController(std::unique_ptr<PortProbe> probe = PortProbe::system(),
                               std::unique_ptr<PortStore> store = PortStore::settings());

    // Starts the sequence without waiting for it; the sequence holds the controller until it ends.
    void onInit() override;

    // Whether remote is a newer version than current: up to three numeric parts, one leading
    // lower-case "v" ignored, a part that is not a number read as 0.
    static bool isVersionNewer(const QString &remote, const QString &current);

    Observable<QString> statusText{QStringLiteral("正在准备资源...")};
    Observable<bool> isLoggedIn{false};
    int portRetryCount = 0;

protected:
    // Decides whether the user is signed in and opens the next page. Virtual so that a test can
    // make a step fail: none of the client's own steps throws, yet the retry must hold if one does.
    virtual QCoro::Task<void> checkLoginStatus();

private:
    // The whole sequence; after a failure, the "初始化失败" dialog and then the sequence again.
    static QCoro::Task<void> run(std::shared_ptr<WelcomeController> self);
    QCoro::Task<void> initializeSteps();
    QCoro::Task<void> detectAndSetupPorts();
    QCoro::Task<void> checkUpdate();
    QCoro::Task<bool> fetchSysConfig();
    QCoro::Task<void> fetchNodes();
    static QCoro::Task<void> pause();

    std::unique_ptr<PortProbe> _probe;
    std::unique_ptr<PortStore> _store;
};
