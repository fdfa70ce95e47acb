#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class IconGlyph;
class WrappedText;

// The status pill under the power button: the status in its colour, and the connection text
// below it when there is one.
class ServiceStatusWidget : public QWidget {
public:
    struct Inputs {
        QString statusText;
        // "#" and six hexadecimal digits.
        QString statusColor;
        QString connectionInfo;
    };

    explicit ServiceStatusWidget(Inputs inputs, QWidget *parent = nullptr);

    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return _inputs; }

    // The colour a status colour text stands for: "#" and base-16 digits made opaque, else grey.
    static QColor parseColour(const QString &text);
    // Chosen by the exact text, so a lower-case colour gets the neutral icon.
    static char32_t iconFor(const QString &statusColor);

    QColor colour() const { return _colour; }
    char32_t iconCodePoint() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Inputs _inputs;
    QColor _colour;
    IconGlyph *_icon;
    WrappedText *_status;
    WrappedText *_connection;
};
