#pragma once

#include <QWidget>

// A settings item's words: its title (16, medium) over its description (14, body text at 60 %
// opacity), 2 apart.
class ItemTitle : public QWidget {
public:
    ItemTitle(const QString &title, const QString &description, QWidget *parent = nullptr);
};
