#include "startup/MyApp.h"

#include "modules/dashboard/bindings/DashboardBinding.h"
#include "routes/DependencyContainer.h"
#include "routes/Navigator.h"
#include "theme/AppTheme.h"
#include "widgets/DialogHost.h"
#include "widgets/SnackbarHost.h"

#include <QEvent>
#include <QLocale>
#include <QStackedWidget>

MyApp::MyApp(QWidget *rootView) : MyApp(rootView, Options{AppPages::initial, &DashboardBinding::dependencies}) {}

MyApp::MyApp(QWidget *rootView, Options options) : QWidget(rootView), _options(std::move(options)), _root(rootView) {
    setObjectName(QStringLiteral("myApp"));
    setWindowTitle(QString::fromLatin1(kTitle));
    rootView->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    AppTheme::follow(rootView);

    _stack = new QStackedWidget(this);
    _stack->setObjectName(QStringLiteral("pageStack"));
    _navigator = new Navigator(_stack, this);
    _dialogs = new DialogHost(this);
    _snackbars = new SnackbarHost(this);
    // A dialog opened while a snackbar shows goes under it, as the snackbar is the newer overlay.
    connect(_dialogs, &DialogHost::dialogOpened, _snackbars, [this] {
        if (_snackbars->isVisible())
            _snackbars->raise();
    });
    _navigator->setBeforeReplaceAll([this] { _dialogs->closeAll(); });

    rootView->installEventFilter(this);
    fitToRoot();
    show();
}

MyApp::~MyApp() {
    if (_root)
        _root->removeEventFilter(this);
    // Pages leave before the hosts they may use while closing.
    delete _navigator;
    _navigator = nullptr;
}

void MyApp::run() {
    if (_options.initialBinding)
        DependencyContainer::instance().registerPermanently(_options.initialBinding);
    _navigator->replaceAll(_options.initialRoute);
}

bool MyApp::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _root && event->type() == QEvent::Resize)
        fitToRoot();
    return QWidget::eventFilter(watched, event);
}

void MyApp::fitToRoot() {
    if (!_root)
        return;
    setGeometry(_root->rect());
    const QRect area = rect();
    _stack->setGeometry(area);
    if (_dialogs->isVisible())
        _dialogs->setGeometry(area);
    if (_snackbars->isVisible())
        _snackbars->setGeometry(area);
}
