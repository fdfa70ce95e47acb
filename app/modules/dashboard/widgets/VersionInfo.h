#pragma once

#include <QString>
#include <QWidget>

class WrappedText;

// One grey line: the label followed by the version.
class VersionInfo : public QWidget {
public:
    struct Inputs {
        QString label;
        QString version;
    };

    explicit VersionInfo(Inputs inputs, QWidget *parent = nullptr);

    QString shownText() const;

private:
    WrappedText *_text;
};
