#pragma once

#include <QString>

#include <ostream>

// Qt texts read as text in the failure messages of tests (lists of them too).
inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}
