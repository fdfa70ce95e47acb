#pragma once

#include <QColor>
#include <QWidget>

class QLabel;

// A centred title (bold, #DD000000) over a subtitle (16, normal weight), 16 apart.
class AppTitle : public QWidget {
    Q_OBJECT
public:
    AppTitle(const QString &title, const QString &subtitle, QColor subtitleColor = QColor(0x75, 0x75, 0x75),
             int titleSize = 28, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return _title; }
    QLabel *subtitleLabel() const { return _subtitle; }

private:
    QLabel *_title;
    QLabel *_subtitle;
};
