#pragma once

#include "foundation/Observable.h"

#include <QString>
#include <QWidget>

#include <functional>

class IconGlyph;
class WrappedText;

// The speeds and totals card. Each value follows its own observable string and repaints alone.
class TrafficMonitor : public QWidget {
public:
    struct Feed {
        Observable<QString> &uploadSpeed;
        Observable<QString> &downloadSpeed;
        Observable<QString> &totalUpload;
        Observable<QString> &totalDownload;
        std::function<void()> onReset;
    };

    explicit TrafficMonitor(Feed feed, QWidget *parent = nullptr);

    WrappedText *uploadSpeedValue() const { return _values[0]; }
    WrappedText *downloadSpeedValue() const { return _values[1]; }
    WrappedText *totalUploadValue() const { return _values[2]; }
    WrappedText *totalDownloadValue() const { return _values[3]; }
    IconGlyph *resetButton() const { return _reset; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    WrappedText *_values[4] = {};
    IconGlyph *_reset;
};
