#include "hostkit_aux/HostkitAuxPlugin.h"

#include "support/EventWait.h"
#include "support/FakeApp.h"
#include "support/StandinJournal.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

using embed::MethodResponse;
using embed::Value;

namespace {

const QString kChannel = QStringLiteral("hostkit_aux");

QString currentUser() {
    return QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
}

class HostkitAuxPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_dir.isValid());
        _standins = std::make_unique<MacStandins>(_dir.path());
        _savedTools = HostkitAuxPlugin::tools();
        HostkitAuxPlugin::tools() = {QDir(MacStandins::folder()).filePath(QStringLiteral("groups")),
                                     QDir(MacStandins::folder()).filePath(QStringLiteral("killall"))};
        embed::PluginRegistry registry(_app.hostSide(), &_view);
        HostkitAuxPlugin::registerWithRegistrar(registry.registrarForPlugin(QStringLiteral("HostkitAuxPlugin")));
    }
    void TearDown() override {
        HostkitAuxPlugin::tools() = _savedTools;
        qunsetenv("MACOS_STANDIN_GROUPS");
    }

    MethodResponse call(const QString &method, Value arguments = {}) {
        return _app.send(kChannel, method, std::move(arguments));
    }
    // Whether the killall stand-in has recorded the arguments of count calls (it writes them as it starts).
    bool killallRecorded(std::size_t count) const {
        const auto calls = _standins->callsOf(QStringLiteral("killall"));
        return calls.size() >= count &&
               std::all_of(calls.begin(), calls.end(), [](const StandinCall &c) { return c.arguments.size() == 3; });
    }
    // A script in the test's folder, standing in for a tool.
    QString script(const QString &name, const QString &body) {
        const QString path = _dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
        file.close();
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        return path;
    }

    QTemporaryDir _dir;
    std::unique_ptr<MacStandins> _standins;
    HostkitAuxPlugin::Tools _savedTools;
    FakeApp _app;
    QWidget _view;
};

TEST_F(HostkitAuxPluginTest, NamesTheRealSystem) {
    const MethodResponse answer = call(QStringLiteral("getPlatformVersion"));
    ASSERT_TRUE(answer.isSuccess());
    EXPECT_EQ(answer.result, Value(QStringLiteral("Linux ") + QSysInfo::prettyProductName()));
}

TEST_F(HostkitAuxPluginTest, MethodNamesAreExact) {
    for (const char *method : {"getplatformversion", "IsAdmin", "isprocessrunning", "KillProcess", "killAll", ""}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(call(QString::fromLatin1(method), QStringLiteral("x")).kind, MethodResponse::Kind::notImplemented);
    }
    EXPECT_TRUE(_standins->calls().empty());
}

TEST_F(HostkitAuxPluginTest, IsAdminWhenAGroupWordIsAnAdministratorsGroup) {
    const struct {
        QByteArray groups;
        bool admin;
    } cases[] = {
        {"alice admin", true},
        {"staff everyone admin\n", true},
        {"alice\tsudo", true},
        {"wheel", true},
        {"alice lpadmin", false},
        {"administrators admins", false},
        {"", false},
        {"staff \xff\xfe admin", false}, // not UTF-8: nothing can be trusted
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.groups.toStdString());
        qputenv("MACOS_STANDIN_GROUPS", c.groups);
        const MethodResponse answer = call(QStringLiteral("isAdmin"));
        ASSERT_TRUE(answer.isSuccess());
        EXPECT_EQ(answer.result, Value(c.admin));
    }
    EXPECT_EQ(_standins->callsOf(QStringLiteral("groups")).size(), std::size(cases));
}

TEST_F(HostkitAuxPluginTest, IsAdminIsFalseWhenGroupsHangsOrCannotStart) {
    qputenv("MACOS_STANDIN_GROUPS", "admin");
    HostkitAuxPlugin::tools().groups = script(QStringLiteral("groups"), QStringLiteral("echo admin; exec sleep 60"));
    EXPECT_EQ(call(QStringLiteral("isAdmin")).result, Value(false));

    HostkitAuxPlugin::tools().groups = _dir.filePath(QStringLiteral("missing/groups"));
    EXPECT_EQ(call(QStringLiteral("isAdmin")).result, Value(false));
}

TEST_F(HostkitAuxPluginTest, KillProcessRunsKillallForTheCurrentUserOnly) {
    const MethodResponse answer = call(QStringLiteral("killProcess"), QStringLiteral("Some App"));
    ASSERT_TRUE(answer.isSuccess());
    EXPECT_TRUE(answer.result.isNull());
    ASSERT_TRUE(waitUntil([&] { return killallRecorded(1); }));
    EXPECT_EQ(_standins->callsOf(QStringLiteral("killall")).front().arguments,
              (QStringList{QStringLiteral("-u"), currentUser(), QStringLiteral("Some App")}));
}

TEST_F(HostkitAuxPluginTest, KillProcessAnswersWhileKillallStillRuns) {
    const QString started = _dir.filePath(QStringLiteral("started"));
    const QString release = _dir.filePath(QStringLiteral("release"));
    const QString ended = _dir.filePath(QStringLiteral("ended"));
    HostkitAuxPlugin::tools().killall = script(
        QStringLiteral("slow-killall"),
        QStringLiteral("touch '%1'; while [ ! -e '%2' ]; do sleep 0.05; done; touch '%3'").arg(started, release, ended));

    EXPECT_TRUE(call(QStringLiteral("killProcess"), QStringLiteral("Probe")).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(started); }));
    EXPECT_FALSE(QFile::exists(ended));
    QFile(release).open(QIODevice::WriteOnly);
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(ended); }));
}

TEST_F(HostkitAuxPluginTest, ANameThatIsNoTextOrAnOptionRunsNothing) {
    const struct {
        const char *method;
        Value argument;
    } cases[] = {
        {"killProcess", Value()},
        {"killProcess", Value(std::int32_t(7))},
        {"killProcess", Value(QStringLiteral(""))},
        {"killProcess", Value(QStringLiteral("-x"))},
        {"killProcess", Value(QStringLiteral("-9"))},
        {"killProcess", Value(embed::ValueList{Value(QStringLiteral("Probe"))})},
        {"isProcessRunning", Value()},
        {"isProcessRunning", Value(true)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.argument.describe().toStdString());
        const MethodResponse answer = call(QString::fromLatin1(c.method), c.argument);
        EXPECT_EQ(answer.kind, MethodResponse::Kind::error);
        EXPECT_EQ(answer.errorCode, QStringLiteral("BAD_ARGS"));
    }
    // A detached killall would have had time to record itself by now: a call after it is recorded
    // after it, and the journal numbers calls in order.
    EXPECT_TRUE(call(QStringLiteral("killProcess"), QStringLiteral("Marker")).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return killallRecorded(1); }));
    const auto killalls = _standins->callsOf(QStringLiteral("killall"));
    ASSERT_EQ(killalls.size(), 1u);
    EXPECT_EQ(killalls.front().arguments.last(), QStringLiteral("Marker"));
}

TEST_F(HostkitAuxPluginTest, IsProcessRunningMatchesTheExactNameOfTheUsersProcess) {
    const QString name = QStringLiteral("HkAuxProbe%1").arg(QCoreApplication::applicationPid());
    const QString probe = _dir.filePath(name);
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), probe));
    QProcess process;
    process.start(probe, {QStringLiteral("60")});
    ASSERT_TRUE(process.waitForStarted());

    EXPECT_EQ(call(QStringLiteral("isProcessRunning"), name).result, Value(true));
    EXPECT_EQ(call(QStringLiteral("isProcessRunning"), name.toLower()).result, Value(false));
    EXPECT_EQ(call(QStringLiteral("isProcessRunning"), name.chopped(1)).result, Value(false));
    EXPECT_EQ(call(QStringLiteral("isProcessRunning"), QString()).result, Value(false));

    process.kill();
    process.waitForFinished();
    EXPECT_EQ(call(QStringLiteral("isProcessRunning"), name).result, Value(false));
}

} // namespace
