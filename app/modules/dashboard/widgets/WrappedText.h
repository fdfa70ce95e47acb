#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

// Text that never widens its page: it wraps where a line may break, and a piece longer than its
// line is elided, the whole text then being the tooltip. Repaints only when what it shows changes.
class WrappedText : public QWidget {
    Q_OBJECT
public:
    explicit WrappedText(const QString &text = {}, QWidget *parent = nullptr);

    void setText(const QString &text);
    const QString &text() const { return _text; }
    void setTextFont(const QFont &font);
    const QFont &textFont() const { return _font; }
    void setColour(const QColor &colour);
    QColor colour() const { return _colour; }
    void setAlignment(Qt::Alignment alignment);
    // An opaque fill behind the text, so that a repaint stays inside this widget.
    void setBackground(const QColor &colour);
    // Keeps at least the width of sample, so that texts up to that wide never move their neighbours.
    void setWidthSample(const QString &sample);
    // Absent means the text takes no clicks.
    void setOnClick(std::function<void()> onClick);
    bool isClickable() const { return static_cast<bool>(_onClick); }
    // The lines as drawn at the current width.
    QStringList shownLines() const { return linesFor(width()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    struct Layout {
        int width = -1;
        QStringList lines;
        bool elided = false;
    };
    const Layout &layoutFor(int width) const;
    QStringList linesFor(int width) const { return layoutFor(width).lines; }
    int naturalWidth() const;
    void changed(QSize oldHint);
    void updateTooltip();

    QString _text;
    QFont _font;
    QColor _colour;
    QColor _background;
    Qt::Alignment _alignment = Qt::AlignLeft;
    int _sampleWidth = 0;
    std::function<void()> _onClick;
    mutable Layout _layout;
};
