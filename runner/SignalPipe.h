#pragma once

#include <QObject>

#include <initializer_list>

class QSocketNotifier;

// Turns termination signals into a Qt signal on the event loop. The handler only writes the
// signal's number into a pipe, the one thing safe to do inside it; the loop reads it on its
// next turn. A signal that arrives before the loop runs waits in the pipe until then.
// One instance at a time; it restores the default handling when destroyed.
class SignalPipe : public QObject {
    Q_OBJECT
public:
    explicit SignalPipe(std::initializer_list<int> signalNumbers, QObject *parent = nullptr);
    ~SignalPipe() override;

signals:
    void signalled(int signalNumber);

private:
    void drain();

    int _fds[2] = {-1, -1};
    QList<int> _signals;
    QSocketNotifier *_notifier = nullptr;
};
