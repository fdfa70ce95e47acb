#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class IconGlyph;
class WrappedText;

// One local proxy address ("http 127.0.0.1:7890") with a copy button; its look follows the kind
// word at its start.
class ProxyAddressItem : public QWidget {
public:
    struct Inputs {
        QString address;
        std::function<void(const QString &)> onCopy;
    };

    enum class Kind { Mixed, Http, Other };

    explicit ProxyAddressItem(Inputs inputs, QWidget *parent = nullptr);

    // Case-sensitive, by the start of the address.
    static Kind kindOf(const QString &address);
    Kind kind() const { return kindOf(_inputs.address); }

    WrappedText *addressText() const { return _text; }
    IconGlyph *dot() const { return _dot; }
    IconGlyph *copyButton() const { return _copy; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Inputs _inputs;
    IconGlyph *_dot;
    WrappedText *_text;
    IconGlyph *_copy;
};
