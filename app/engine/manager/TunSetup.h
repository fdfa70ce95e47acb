#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

struct CoreState;
class CoreProfileWriter;
class CoreStartStop;
class PasswordsInUse;

// Whether the core executable may open the TUN device, and the grant of that permission with the
// administrator password (given, or the remembered one), restarting the core around the change.
class TunSetup {
public:
    static constexpr int kAttempts = 3;

    TunSetup(CoreState &state, CoreProfileWriter &profile, CoreStartStop &startStop)
        : _state(state), _profile(profile), _startStop(startStop) {}

    QCoro::Task<bool> check();
    // Up to kAttempts attempts with growing pauses; false with the reason in lastError.
    QCoro::Task<bool> grantAroundRestart(bool tunMode, std::optional<QString> password, PasswordsInUse &held);

private:
    // Throws (std::runtime_error) when the permission could not be checked or set.
    QCoro::Task<bool> ensure(QString password);
    enum class Attempt { succeeded, failed, gaveUp };
    QCoro::Task<Attempt> attempt(int number, bool tunMode, std::optional<QString> password, PasswordsInUse &held);
    // Asks sudo about password once per grant, before anything runs as root with it: a password
    // sudo has read is never handed to it again. A refused remembered one is forgotten. False with
    // the reason in lastError (none when sudo did not get as far as asking for it, which alone is
    // worth another attempt).
    QCoro::Task<bool> passwordAccepted(QString password, bool remembered);
    QCoro::Task<void> closeStuckService();

    CoreState &_state;
    CoreProfileWriter &_profile;
    CoreStartStop &_startStop;
};
