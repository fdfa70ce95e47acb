#include "runner/SignalPipe.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<int> g_writeEnd{-1};

extern "C" void writeSignalNumber(int signalNumber) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const int fd = g_writeEnd.load();
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

SignalPipe::SignalPipe(std::initializer_list<int> signalNumbers, QObject *parent)
    : QObject(parent), _signals(signalNumbers) {
    if (::pipe2(_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        qFatal("RuvenaMac: cannot create the signal pipe");
    g_writeEnd.store(_fds[1]);
    _notifier = new QSocketNotifier(_fds[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &SignalPipe::drain);

    struct sigaction action {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : _signals)
        ::sigaction(signalNumber, &action, nullptr);
}

SignalPipe::~SignalPipe() {
    for (int signalNumber : _signals)
        ::signal(signalNumber, SIG_DFL);
    g_writeEnd.store(-1);
    ::close(_fds[0]);
    ::close(_fds[1]);
}

void SignalPipe::drain() {
    unsigned char byte = 0;
    while (::read(_fds[0], &byte, 1) == 1)
        emit signalled(byte);
}
