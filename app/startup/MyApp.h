#pragma once

#include "foundation/AppIdentity.h"
#include "routes/AppPages.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class DialogHost;
class Navigator;
class QStackedWidget;
class SnackbarHost;

// The root of the user interface inside the view the host hands over: the page stack with its
// navigator, the dialog layer over it and the snackbar layer over both, the theme of the root
// view (following the system's light or dark mode) and its locale (English, United States).
// The host's application object is never touched.
class MyApp : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString initialRoute = AppPages::initial;
        // Registered permanently before the first page (DashboardBinding in the client).
        std::function<void()> initialBinding;
    };

    static constexpr const char *kTitle = kAppTitle;

    // Builds the shell as a child of rootView, filling it. No page is opened until run().
    explicit MyApp(QWidget *rootView, Options options);
    explicit MyApp(QWidget *rootView);
    ~MyApp() override;

    // Runs the initial binding and opens the initial route.
    void run();

    Navigator &navigator() const { return *_navigator; }
    DialogHost &dialogHost() const { return *_dialogs; }
    SnackbarHost &snackbarHost() const { return *_snackbars; }
    QStackedWidget *pageStack() const { return _stack; }
    QWidget *rootView() const { return _root; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fitToRoot();

    Options _options;
    QPointer<QWidget> _root;
    QStackedWidget *_stack;
    Navigator *_navigator;
    DialogHost *_dialogs;
    SnackbarHost *_snackbars;
};
