#include "embedding/AppEntryPoint.h"
#include "embedding/MethodChannel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

int g_launches = 0;

// The stand-in's channels live as long as the root view it was given.
class Channels : public QObject {
public:
    using QObject::QObject;
    embed::MethodChannel &add(embed::BinaryMessenger &messenger, const QString &name) {
        return *_channels.emplace_back(std::make_unique<embed::MethodChannel>(messenger, name));
    }

private:
    std::vector<std::unique_ptr<embed::MethodChannel>> _channels;
};

// Every line goes out at once: tests read it while the process runs, and it may end any moment.
void say(const QString &line) {
    std::fprintf(stdout, "%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

embed::Value fromJson(const QJsonValue &json) {
    switch (json.type()) {
    case QJsonValue::Bool:
        return json.toBool();
    case QJsonValue::Double: {
        const double number = json.toDouble();
        if (number == static_cast<double>(static_cast<std::int64_t>(number)))
            return static_cast<std::int64_t>(number);
        return number;
    }
    case QJsonValue::String:
        return json.toString();
    case QJsonValue::Array: {
        embed::ValueList list;
        for (const QJsonValue &item : json.toArray())
            list.push_back(fromJson(item));
        return list;
    }
    case QJsonValue::Object: {
        embed::ValueMap map;
        const QJsonObject object = json.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            map.emplace_back(it.key(), fromJson(it.value()));
        return map;
    }
    default:
        return {};
    }
}

QJsonValue toJson(const embed::Value &value) {
    if (const bool *b = value.getIf<bool>())
        return *b;
    if (const auto integer = value.toInteger())
        return static_cast<double>(*integer);
    if (const double *real = value.getIf<double>())
        return *real;
    if (const QString *text = value.getIf<QString>())
        return *text;
    if (const auto *list = value.getIf<embed::ValueList>()) {
        QJsonArray array;
        for (const auto &item : *list)
            array.append(toJson(item));
        return array;
    }
    if (const auto *map = value.getIf<embed::ValueMap>()) {
        QJsonObject object;
        for (const auto &[key, item] : *map)
            object.insert(key.toString(), toJson(item));
        return object;
    }
    return QJsonValue::Null;
}

// Prints every call the host makes on the channel and answers null. "shouldTerminate" ends the
// process with 0, as the App does after its shutdown routine.
void listen(Channels &channels, embed::BinaryMessenger &messenger, const QString &name) {
    channels.add(messenger, name).setMethodCallHandler([name](const embed::MethodCall &call, embed::MethodResult result) {
        say(name + QLatin1Char(' ') + call.method + QLatin1Char(' ') + call.arguments.describe());
        if (call.method == QStringLiteral("shouldTerminate"))
            std::_Exit(0);
        result.success();
    });
}

// What a user does besides the App: "closeWindow" clicks the window's close button,
// "focusElsewhere" activates a window of another program; "spawnChild" starts a child process
// that outlives this one (as the core may), printing "child <pid>"; "exit" ends the process
// with 0, as the App does at the end of its shutdown.
void act(const QString &action, QWidget *rootView) {
    if (action == QStringLiteral("closeWindow")) {
        rootView->window()->close();
    } else if (action == QStringLiteral("exit")) {
        std::_Exit(0);
    } else if (action == QStringLiteral("spawnChild")) {
        // A child that inherits every descriptor not marked close-on-exec and outlives us.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd : {0, 1, 2})
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        char sleepProgram[] = "/bin/sleep";
        char seconds[] = "600";
        char *arguments[] = {sleepProgram, seconds, nullptr};
        pid_t child = 0;
        const int failed = posix_spawn(&child, sleepProgram, &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        say(failed ? QStringLiteral("child failed") : QStringLiteral("child %1").arg(child));
    } else if (action == QStringLiteral("focusElsewhere")) {
        auto *elsewhere = new QWidget(nullptr, Qt::Dialog);
        elsewhere->setObjectName(QStringLiteral("elsewhere"));
        elsewhere->resize(100, 100);
        elsewhere->show();
        elsewhere->activateWindow();
    }
}

// Lines of JSON from a test: {"channel", "method", "arguments"} is called on the host and
// answered {"kind": "success"|"error"|"notImplemented", "result", "code"}; {"action": name} is
// answered {"kind": "success"} and then done (see act()).
void serveTestSocket(const QString &path, embed::BinaryMessenger &messenger, QWidget *rootView) {
    QLocalServer::removeServer(path);
    auto *server = new QLocalServer(rootView);
    if (!server->listen(path)) {
        say(QStringLiteral("test socket failed: ") + server->errorString());
        return;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server, &messenger, rootView] {
        while (QLocalSocket *client = server->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::readyRead, client, [client, &messenger, rootView] {
                while (client->canReadLine()) {
                    const QJsonObject request = QJsonDocument::fromJson(client->readLine()).object();
                    const auto answer = [client](const QJsonObject &reply) {
                        client->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
                        client->flush();
                    };
                    const QString action = request.value(QStringLiteral("action")).toString();
                    if (!action.isEmpty()) {
                        // Answered first: closing the window may end the process.
                        answer({{QStringLiteral("kind"), QStringLiteral("success")}, {QStringLiteral("result"), QJsonValue::Null}});
                        QTimer::singleShot(0, rootView, [action, rootView] { act(action, rootView); });
                        continue;
                    }
                    embed::MethodChannel channel(messenger, request.value(QStringLiteral("channel")).toString());
                    channel.invokeMethod(request.value(QStringLiteral("method")).toString(),
                                         fromJson(request.value(QStringLiteral("arguments"))),
                                         [answer](const embed::MethodResponse &response) {
                                             static const char *kinds[] = {"success", "error", "notImplemented"};
                                             answer({{QStringLiteral("kind"),
                                                      QString::fromLatin1(kinds[int(response.kind)])},
                                                     {QStringLiteral("result"), toJson(response.result)},
                                                     {QStringLiteral("code"), response.errorCode}});
                                         });
                }
            });
        }
    });
}

} // namespace

// Plays the App for the host's tests: builds a label into the root view, prints "entry" and
// every call the host makes on the window, tray and window-extension channels, and, when
// RUVENA_APP_STANDIN_SOCKET names a socket path, makes calls on the host for a test there.
extern "C" Q_DECL_EXPORT void ruvena_app_main(const embed::AppLaunch *launch) {
    ++g_launches;
    auto *label = new QLabel(QStringLiteral("app stand-in"), launch->rootView);
    label->setObjectName(QStringLiteral("appStandinLabel"));

    // "echo" answers its arguments; "launches" how often the entry point ran; "ping" calls the
    // host back on the same channel and answers what the host replied.
    auto *channels = new Channels(launch->rootView);
    embed::MethodChannel *standin = &channels->add(*launch->messenger, QStringLiteral("app_standin"));
    standin->setMethodCallHandler([standin](const embed::MethodCall &call, embed::MethodResult result) {
        if (call.method == QStringLiteral("echo")) {
            result.success(call.arguments);
        } else if (call.method == QStringLiteral("launches")) {
            result.success(g_launches);
        } else if (call.method == QStringLiteral("ping")) {
            standin->invokeMethod(QStringLiteral("pong"), call.arguments,
                                    [result](const embed::MethodResponse &response) mutable {
                                        result.success(response.result);
                                    });
        } else {
            result.notImplemented();
        }
    });

    for (const char *name : {"window_ext", "window_manager", "tray_manager"})
        listen(*channels, *launch->messenger, QString::fromLatin1(name));
    const QString socket = qEnvironmentVariable("RUVENA_APP_STANDIN_SOCKET");
    if (!socket.isEmpty())
        serveTestSocket(socket, *launch->messenger, launch->rootView);
    // Last: a test that reads it may use the socket at once.
    say(QStringLiteral("entry"));
}
