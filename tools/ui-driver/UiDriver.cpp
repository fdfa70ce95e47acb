// A driver preloaded (LD_PRELOAD) into an unchanged Qt Widgets program: once the program builds
// its QApplication, it serves line-JSON commands on the Unix socket named by RUVENA_UI_DRIVER_SOCKET
// and stamps the first paint of the first shown window with CLOCK_MONOTONIC.
//
// One command per line, one answer per line ({"ok": true, …} or {"ok": false, "error": text}).
// A widget is chosen by exactly one of "text" (a label's, button's, check box's, line edit's or
// tab's text, exactly), "placeholder", "name" (object name) or "tooltip"; only visible widgets of
// visible windows count, and "index" picks among several (default 0).
//   {"cmd": "find", <selector>}                   {"found": bool, "count": n, "class", "x", "y", "w", "h"}
//   {"cmd": "click", <selector>}                  a left click in its middle
//   {"cmd": "type", <selector>, "value": t}       focuses it (or the text field it labels) and types t
//   {"cmd": "keys", "keys": "Ctrl+Q"}             a key sequence to the active (or main) window
//   {"cmd": "texts"}                              {"texts": [every visible text, in widget order]}
//   {"cmd": "grab", "path": file}                 the main window as PNG
//   {"cmd": "close"}                              closes the main window as its close button would
//   {"cmd": "firstPaint"}                         {"ns": CLOCK_MONOTONIC of the first paint, 0 before}
//   {"cmd": "windows"}                            {"windows": [{"title", "class", "visible", "frame", "available"}]}
//                                                 frame: the window with its frame, available: its screen's free
//                                                 area, each {"x", "y", "w", "h"}

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QTabBar>
#include <QTest>
#include <QTextDocumentFragment>
#include <QWidget>
#include <QWindow>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <optional>

using Json = nlohmann::ordered_json;

namespace {

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

QString plain(const QString &text) {
    return Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
}

// A place to act on: a widget and the point in it (a tab is part of its tab bar).
struct Target {
    QPointer<QWidget> widget;
    QPoint point;
};

QList<QWidget *> visibleWindows() {
    QList<QWidget *> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            windows << w;
    return windows;
}

QWidget *mainWindow() {
    QWidget *best = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->windowType() == Qt::ToolTip || w->windowType() == Qt::Popup)
            continue;
        if (!best || w->width() * w->height() > best->width() * best->height())
            best = w;
    }
    return best;
}

QStringList textsOf(QWidget *w) {
    QStringList texts;
    if (auto *label = qobject_cast<QLabel *>(w))
        texts << plain(label->text());
    else if (auto *button = qobject_cast<QAbstractButton *>(w))
        texts << button->text();
    else if (auto *edit = qobject_cast<QLineEdit *>(w))
        texts << edit->text();
    else if (auto *plainEdit = qobject_cast<QPlainTextEdit *>(w))
        texts << plainEdit->toPlainText();
    else if (auto *tabs = qobject_cast<QTabBar *>(w))
        for (int i = 0; i < tabs->count(); ++i)
            texts << tabs->tabText(i);
    // Widgets that paint their texts name them for assistive technology instead.
    if ((texts.isEmpty() || texts.first().isEmpty()) && !w->accessibleName().isEmpty())
        texts = QStringList{w->accessibleName()};
    if (!w->accessibleDescription().isEmpty())
        texts += w->accessibleDescription().split(QLatin1Char('\n'));
    return texts;
}

QList<Target> matches(const Json &command) {
    QList<Target> found;
    auto want = [&](const char *key) -> std::optional<QString> {
        if (!command.contains(key) || !command[key].is_string())
            return std::nullopt;
        return QString::fromStdString(command[key].get<std::string>());
    };
    const auto text = want("text");
    const auto placeholder = want("placeholder");
    const auto name = want("name");
    const auto tooltip = want("tooltip");
    for (QWidget *window : visibleWindows()) {
        QList<QWidget *> widgets{window};
        widgets += window->findChildren<QWidget *>();
        for (QWidget *w : widgets) {
            if (!w->isVisible())
                continue;
            const QPoint middle = w->rect().center();
            if (name && w->objectName() == *name)
                found << Target{w, middle};
            else if (tooltip && w->toolTip() == *tooltip)
                found << Target{w, middle};
            else if (placeholder) {
                if (auto *edit = qobject_cast<QLineEdit *>(w); edit && edit->placeholderText() == *placeholder)
                    found << Target{w, middle};
            } else if (text) {
                if (auto *tabs = qobject_cast<QTabBar *>(w)) {
                    for (int i = 0; i < tabs->count(); ++i)
                        if (tabs->tabText(i) == *text)
                            found << Target{w, tabs->tabRect(i).center()};
                } else if (textsOf(w).contains(*text)) {
                    found << Target{w, middle};
                }
            }
        }
    }
    return found;
}

bool editable(QWidget *w) {
    return qobject_cast<QLineEdit *>(w) || qobject_cast<QPlainTextEdit *>(w);
}

// A field is often found by its label: the text field is then the label's neighbour in the
// same form row, at most two levels up.
QWidget *editableNear(QWidget *w) {
    if (editable(w))
        return w;
    QWidget *scope = w->parentWidget();
    for (int level = 0; scope && level < 2; ++level, scope = scope->parentWidget()) {
        for (QWidget *child : scope->findChildren<QWidget *>())
            if (editable(child) && child->isVisible())
                return child;
    }
    return nullptr;
}

class Driver : public QObject {
public:
    explicit Driver(const QString &socketPath) {
        qApp->installEventFilter(this);
        QLocalServer::removeServer(socketPath);
        _server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!_server.listen(socketPath))
            qWarning("ui driver: cannot listen on %s", qPrintable(socketPath));
        connect(&_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *client = _server.nextPendingConnection()) {
                connect(client, &QLocalSocket::readyRead, this, [this, client] { serve(client); });
                connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            }
        });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (_firstPaintNs == 0 && event->type() == QEvent::Paint) {
            auto *w = qobject_cast<QWidget *>(watched);
            if (w && w->isWindow() && w->isVisible()) {
                _firstPaintNs = monotonicNs();
                if (const char *path = std::getenv("RUVENA_UI_DRIVER_FIRST_PAINT_FILE"); path && *path)
                    if (std::FILE *out = std::fopen(path, "w")) {
                        std::fprintf(out, "%lld\n", _firstPaintNs);
                        std::fclose(out);
                    }
            }
        }
        return false;
    }

private:
    void serve(QLocalSocket *client) {
        while (client->canReadLine()) {
            const QByteArray line = client->readLine().trimmed();
            Json answer;
            const Json command = Json::parse(line.toStdString(), nullptr, false);
            if (!command.is_object())
                answer = Json{{"ok", false}, {"error", "not a JSON object"}};
            else
                answer = run(command);
            client->write(QByteArray::fromStdString(answer.dump() + "\n"));
            client->flush();
        }
    }

    static Json failure(const std::string &error) { return Json{{"ok", false}, {"error", error}}; }

    // Whether a click at the target would reach it, not a page or overlay stacked above it.
    static bool reachable(const Target &target) {
        QWidget *window = target.widget->window();
        QWidget *hit = window->childAt(target.widget->mapTo(window, target.point));
        return hit && (hit == target.widget || target.widget->isAncestorOf(hit));
    }

    std::optional<Target> pick(const Json &command, std::string &error) {
        const QList<Target> found = matches(command);
        // Without an index, the first match the pointer can reach: a page pushed over another
        // leaves the one below visible to Qt, with the same texts.
        if (!command.contains("index"))
            for (const Target &target : found)
                if (reachable(target))
                    return target;
        const int index = command.value("index", 0);
        if (index < 0 || index >= found.size()) {
            error = "no visible widget matches " + command.dump();
            return std::nullopt;
        }
        return found[index];
    }

    Json run(const Json &command) {
        const std::string cmd = command.value("cmd", std::string());
        std::string error;
        if (cmd == "find") {
            const QList<Target> found = matches(command);
            Json answer{{"ok", true}, {"found", !found.isEmpty()}, {"count", found.size()}};
            if (!found.isEmpty()) {
                QWidget *w = found.first().widget;
                const QPoint at = w->mapTo(w->window(), QPoint(0, 0));
                answer["class"] = w->metaObject()->className();
                answer["x"] = at.x();
                answer["y"] = at.y();
                answer["w"] = w->width();
                answer["h"] = w->height();
                answer["enabled"] = w->isEnabled();
            }
            return answer;
        }
        if (cmd == "click") {
            const auto target = pick(command, error);
            if (!target)
                return failure(error);
            if (!target->widget->isEnabled())
                return failure("the widget is disabled");
            // As a real click: to the innermost widget under the point.
            QWidget *receiver = target->widget;
            QPoint point = target->point;
            if (QWidget *inner = receiver->childAt(point)) {
                point = inner->mapFrom(receiver, point);
                receiver = inner;
            }
            QTest::mouseClick(receiver, Qt::LeftButton, Qt::NoModifier, point);
            return Json{{"ok", true}};
        }
        if (cmd == "type") {
            const auto target = pick(command, error);
            if (!target)
                return failure(error);
            QWidget *field = editableNear(target->widget);
            if (!field)
                return failure("no text field at " + command.dump());
            field->setFocus(Qt::OtherFocusReason);
            QTest::keyClicks(field, QString::fromStdString(command.value("value", std::string())));
            return Json{{"ok", true}};
        }
        if (cmd == "keys") {
            QWidget *window = QApplication::activeWindow() ? QApplication::activeWindow() : mainWindow();
            if (!window)
                return failure("no window");
            const QKeySequence keys(QString::fromStdString(command.value("keys", std::string())));
            if (keys.isEmpty())
                return failure("not a key sequence");
            QWidget *receiver = window->focusWidget() ? window->focusWidget() : window;
            QTest::keySequence(receiver, keys);
            return Json{{"ok", true}};
        }
        if (cmd == "texts") {
            Json texts = Json::array();
            for (QWidget *window : visibleWindows()) {
                QList<QWidget *> widgets{window};
                widgets += window->findChildren<QWidget *>();
                for (QWidget *w : widgets)
                    if (w->isVisible())
                        for (const QString &text : textsOf(w))
                            if (!text.isEmpty())
                                texts.push_back(text.toStdString());
            }
            return Json{{"ok", true}, {"texts", texts}};
        }
        if (cmd == "grab") {
            QWidget *window = mainWindow();
            if (!window)
                return failure("no window");
            const QString path = QString::fromStdString(command.value("path", std::string()));
            if (!window->grab().save(path, "PNG"))
                return failure("cannot save " + path.toStdString());
            return Json{{"ok", true}};
        }
        if (cmd == "close") {
            QWidget *window = mainWindow();
            if (!window)
                return failure("no window");
            // Through the window system's path, as the title bar's close button would.
            window->windowHandle() ? (void)window->windowHandle()->close() : (void)window->close();
            return Json{{"ok", true}};
        }
        if (cmd == "firstPaint")
            return Json{{"ok", true}, {"ns", _firstPaintNs}};
        if (cmd == "windows") {
            Json windows = Json::array();
            const auto box = [](const QRect &r) { return Json{{"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()}}; };
            for (QWidget *w : QApplication::topLevelWidgets()) {
                Json window{{"title", w->windowTitle().toStdString()},
                            {"class", w->metaObject()->className()},
                            {"visible", w->isVisible()},
                            {"frame", box(w->frameGeometry())}};
                if (QScreen *screen = w->screen())
                    window["available"] = box(screen->availableGeometry());
                windows.push_back(window);
            }
            return Json{{"ok", true}, {"windows", windows}};
        }
        return failure("unknown command " + cmd);
    }

    QLocalServer _server;
    long long _firstPaintNs = 0;
};

void startDriver() {
    // The program's children (the core, the tools it runs) are not to be driven.
    unsetenv("LD_PRELOAD");
    const char *socket = std::getenv("RUVENA_UI_DRIVER_SOCKET");
    if (!socket || !*socket)
        return;
    new Driver(QString::fromLocal8Bit(socket)); // lives as long as the program
}

// Runs when the library is loaded, before main: the driver starts inside QApplication's constructor.
__attribute__((constructor)) void install() {
    qAddPreRoutine(startDriver);
}

} // namespace
