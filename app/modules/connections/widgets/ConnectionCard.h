#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

class QToolButton;

// One live connection: its title and type chip, the chain and rule tags, the information rows
// and the close button. The card paints its texts itself: hundreds of records a second pass
// through the forty cards, and a card of labels and style sheets costs a relayout of all of them.
class ConnectionCard : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionCard(QWidget *parent = nullptr);

    void setRecord(const nlohmann::ordered_json &record);

    QString title() const { return _title; }
    QString connectionId() const { return _id; }
    QToolButton *closeButton() const { return _close; }
    // "label: value" of every information row shown, in order.
    QStringList rows() const;
    // Whether the rule tag stands on a line of its own below the chain tag: it does when the two
    // do not fit side by side.
    bool ruleWrapped() const { return ruleWraps(width()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // The user asked to close this connection (the view confirms first).
    void closeRequested(const QString &id, const QString &title);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    int contentHeight(int width) const;
    int tagsWidth(int width) const;
    bool ruleWraps(int width) const;
    void placeClose();

    QString _id;
    QString _title;
    QString _chip;
    QColor _chipColor;
    QString _chain;
    QString _rule;
    std::vector<std::pair<QString, QString>> _rows;
    QToolButton *_close;
};
