#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QSet>
#include <QWidget>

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
