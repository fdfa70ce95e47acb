// The yardstick of the client's footprint: a Qt Widgets program that does nothing but show a
// window of the client's size. ClientFootprintBench measures both the same way.

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(500, 920);
    window.setWindowTitle(QStringLiteral("bare window"));
    window.show();
    return app.exec();
}
