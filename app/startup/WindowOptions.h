#pragma once

#include "embedding/Value.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QScreen;

// One window-option call through the host's window plug-in; a refusal is logged and answered
// null, so the next option is still sent.
QCoro::Task<embed::Value> windowOption(QString method, embed::Value arguments = {});

// The window's height: 920 where the screen has room, else the screen's free height less the
// window's frame, so that the whole window, the bottom tabs included, stays on a short screen
// (the pages scroll).
int fittedWindowHeight(QWidget *window);

// Keeps the window's height fitted to its screen after the launch: when the window goes to
// another screen or its screen's free area changes (a laptop undocked from a tall display, the
// Dock shown), the height is fitted again by the launch's rule and pinned as minimum and
// maximum, and a window whose frame no longer lies on the screen is centred on it.
class WindowFit : public QObject {
public:
    explicit WindowFit(QObject *parent = nullptr) : QObject(parent) {}

    // From now on; the window must have been shown (its native window exists).
    void follow(QWidget *window);

private:
    void watch(QScreen *screen);
    void screenChanged();
    QCoro::Task<void> refit();

    QPointer<QWidget> _window;
    QMetaObject::Connection _screenArea;
    bool _fitting = false;
    bool _again = false;
};

// The one window's shape, then show and focus it (whatever was refused before), unless a quit has
// begun meanwhile: a client on its way out shows no window. A shown window's height then follows
// its screen through fit.
QCoro::Task<void> applyWindowOptions(QPointer<QWidget> window, std::function<bool()> quitting, QPointer<WindowFit> fit);
