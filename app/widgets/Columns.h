#pragma once

#include <vector>

class QVBoxLayout;
class QWidget;

// A page state standing in the middle of its page: the children one above the other, each
// centred across, gaps[i - 1] apart before children[i] (gaps holds one fewer than children).
QWidget *centredColumn(const std::vector<QWidget *> &children, const std::vector<int> &gaps, QWidget *parent = nullptr);

// A widget to fill from the top through layout: margin on every side, nothing between items.
QWidget *column(QVBoxLayout *&layout, int margin = 0);
