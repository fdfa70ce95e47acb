#include "support/PageServiceFixture.h"

#include "desktop/proxy/PortUtils.h"
#include "foundation/PathManager.h"
#include "network/ApiService.h"
#include "network/ErrorHandlerService.h"
#include "network/HttpClient.h"
#include "routes/AppPages.h"
#include "routes/Navigator.h"
#include "settings/AppConfigManager.h"
#include "support/EventWait.h"

#include <QDesktopServices>
#include <QLabel>

#include <qcoro/qcorotask.h>

const QString PageServiceFixture::kEmail = QStringLiteral("user@example.com");
const QString PageServiceFixture::kPassword = QStringLiteral("s3cret-pass");

namespace {

// Receives the links QDesktopServices would hand to the browser.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> *links = nullptr;

public Q_SLOTS:
    void open(const QUrl &url) { links->push_back(url); }
};

LinkCatcher &catcher() {
    static LinkCatcher instance;
    return instance;
}

} // namespace

void PageServiceFixture::SetUp() {
    ShellFixture::SetUp();
    ASSERT_TRUE(standin.isRunning());
    PathManager::getInstance().initialize();
    PortUtils::resetForTests();
    ErrorHandlerService::instance().resetForTests();
    ErrorHandlerService::instance().setDialogPresenter(&networkErrors);
    HttpClient::instance().resetForTests(standin.urls(), {}, standin.authority());
    ApiService::instance().resetForTests();
    standin.addUser(kEmail, kPassword, QStringLiteral("小明"));
    AppPages::add(AppPage::route(QStringLiteral("/home"), {}, [] { return new QLabel(QStringLiteral("home")); }));
    catcher().links = &openedLinks;
    for (const char *scheme : {"http", "https", "file", "javascript", "ftp"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher(), "open");
}

void PageServiceFixture::TearDown() {
    for (const char *scheme : {"http", "https", "file", "javascript", "ftp"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    AppPages::remove(QStringLiteral("/home"));
    ErrorHandlerService::instance().setDialogPresenter(nullptr);
    ShellFixture::TearDown();
    HttpClient::instance().resetForTests({});
    ApiService::instance().resetForTests();
}

bool PageServiceFixture::runUntil(const std::function<bool()> &condition, qint64 maxStepMs, int realLimitMs) {
    return waitUntil(condition, realLimitMs, 5, [&] {
        if (const auto next = clock().msUntilNextTimer(); next && *next <= maxStepMs)
            clock().advance(*next);
    });
}

void PageServiceFixture::advance(qint64 ms) {
    while (ms > 0) {
        const qint64 step = std::min<qint64>(ms, 1000);
        clock().advance(step);
        settle();
        ms -= step;
    }
}

void PageServiceFixture::signInEarlier() {
    waitForTask(ApiService::instance().initialize());
    waitForTask(ApiService::instance().login(kEmail, kPassword));
    // A new run: the settings store remembers nothing, the API client starts afresh.
    AppConfigManager::resetForTests();
    ApiService::instance().resetForTests();
}

QString PageServiceFixture::currentRoute() const {
    return navigator().currentRoute();
}

#include "PageServiceFixture.moc"
