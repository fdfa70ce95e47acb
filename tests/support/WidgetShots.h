#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QObject>
#include <QSet>
#include <QWidget>

// Saves what a widget shows as build/<preset>/screenshots/<name>.png, for a person to look at.
inline void saveWidgetShot(QWidget *widget, const QString &name) {
    const QString folder = QStringLiteral(RUVENA_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Delivers the layout requests and updates that changes left pending, up through every parent.
inline void settleWidgets() {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Records which widgets under root receive paint events.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget *root) : _root(root) {
        flush();
        qApp->installEventFilter(this);
        _painted.clear();
    }
    ~PaintCounter() override { qApp->removeEventFilter(this); }

    // Delivers every pending update, so what was asked to repaint has painted.
    void flush() { settleWidgets(); }
    const QSet<QWidget *> &widgets() const { return _painted; }
    void clear() { _painted.clear(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto *widget = static_cast<QWidget *>(watched);
            if (widget == _root || _root->isAncestorOf(widget))
                _painted.insert(widget);
        }
        return false;
    }

private:
    QWidget *_root;
    QSet<QWidget *> _painted;
};
