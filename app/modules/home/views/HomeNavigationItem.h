#pragma once

#include <QAbstractButton>

// One item of the home view's bottom navigation bar: a Material icon over its label, in the
// primary colour while current (label 14) and muted otherwise (label 12). Its text is the label.
class HomeNavigationItem : public QAbstractButton {
    Q_OBJECT
public:
    HomeNavigationItem(char32_t icon, const QString &label, QWidget *parent = nullptr);

    void setCurrent(bool current);
    bool isCurrent() const { return _current; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    char32_t _icon;
    bool _current = false;
};
