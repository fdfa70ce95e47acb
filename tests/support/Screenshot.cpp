#include "support/Screenshot.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>

QString saveScreenshot(QWidget *widget, const QString &name) {
    const QDir dir(QStringLiteral(RUVENA_BINARY_DIR "/screenshots"));
    dir.mkpath(QStringLiteral("."));
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    QPixmap pixmap = widget->grab();
    pixmap.setDevicePixelRatio(1);
    pixmap.save(path);
    return path;
}
