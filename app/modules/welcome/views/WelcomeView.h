#pragma once

#include <QWidget>

#include <memory>

class QLabel;
class WelcomeController;

// The first page: the primary colour fading downwards, the globe tile, a spinner and the line
// that tells what start-up is doing. It has no buttons; it only lets the window be dragged.
class WelcomeView : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeView(QWidget *parent = nullptr);

    QLabel *statusLabel() const { return _status; }

private:
    std::shared_ptr<WelcomeController> _controller;
    QLabel *_status = nullptr;
};
