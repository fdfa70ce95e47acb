#pragma once

#include <QString>

// The single-instance gate: an exclusive flock on a file in the App's data folder. The kernel
// frees the lock when its holder dies, so a crashed copy never blocks the next one.
class InstanceLock {
public:
    // "instance.lock" in the App's data folder.
    static QString defaultPath();

    explicit InstanceLock(QString path);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock without waiting. False when another process holds it. A lock file that
    // cannot be opened at all gates nothing: that is true, with the reason in errorString().
    bool tryLock();
    QString errorString() const { return _error; }

private:
    QString _path;
    int _fd = -1;
    QString _error;
};
