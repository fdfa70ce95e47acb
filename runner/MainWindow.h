#pragma once

#include <QWidget>

// The one window of the client: a white surface whose only content is the App's root view. It
// is hidden until the App shows it, and closing it hides it (it is never deleted on close) and
// asks the client to quit.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 920;

    explicit MainWindow(QWidget *parent = nullptr);

    // Makes the view the window's only content.
    void setContent(QWidget *view);

signals:
    // The user closed the window; the window is hidden already.
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;
};
