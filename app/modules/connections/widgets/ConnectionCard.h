#pragma once

#include <QColor>
#include <QFrame>
#include <QString>

#include <nlohmann/json.hpp>

class ElidedLabel;
class QLabel;
class QToolButton;

// One live connection: its title and type chip, the chain and rule tags, the information rows
// and the close button. Built once; setRecord() only changes texts and what is shown.
class ConnectionCard : public QFrame {
    Q_OBJECT
public:
    explicit ConnectionCard(QWidget *parent = nullptr);

    void setRecord(const nlohmann::ordered_json &record);

    QString title() const;
    QString connectionId() const { return _id; }
    QToolButton *closeButton() const { return _close; }

Q_SIGNALS:
    // The user asked to close this connection (the view confirms first).
    void closeRequested(const QString &id, const QString &title);

private:
    struct Row {
        QWidget *row;
        ElidedLabel *value;
    };
    Row addRow(const QString &label);
    QFrame *makeTag(char32_t icon, const QColor &background, const QColor &foreground, QLabel **text);

    QString _id;
    ElidedLabel *_title;
    QLabel *_chip;
    QColor _chipColor;
    QWidget *_tags;
    QFrame *_chainTag;
    QLabel *_chainText;
    QFrame *_ruleTag;
    QLabel *_ruleText;
    Row _start;
    Row _source;
    Row _destination;
    Row _process;
    Row _network;
    Row _traffic;
    QToolButton *_close;
};
