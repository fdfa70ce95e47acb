/*
 * Two helpers that build vertical layouts. centredColumn stacks widgets between two equal
 * stretches. column returns an empty widget with margins and hands its layout back through the
 * reference argument.
 */
#include "widgets/Columns.h"

#include <QVBoxLayout>
#include <QWidget>

QWidget *centredColumn(const std::vector<QWidget *> &children, const std::vector<int> &gaps, QWidget *parent) {
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    // The equal stretches above and below keep the stack vertically centred.
    layout->addStretch(1);
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (i > 0)
            layout->addSpacing(gaps[i - 1]);
        layout->addWidget(children[i], 0, Qt::AlignHCenter);
    }
    layout->addStretch(1);
    return box;
}

QWidget *column(QVBoxLayout *&layout, int margin) {
    auto *content = new QWidget;
    layout = new QVBoxLayout(content);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(0);
    return content;
}
