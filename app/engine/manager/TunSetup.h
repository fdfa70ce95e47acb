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
    // Throws (std::runtime_error) when the permission could not be checked or set.
    QCoro::Task<bool> ensure(QString password);
    // Up to kAttempts attempts with growing pauses; false with the reason in lastError.
    QCoro::Task<bool> grantAroundRestart(bool tunMode, std::optional<QString> password, PasswordsInUse &held);

private:
    enum class Attempt { succeeded, failed, gaveUp };
    QCoro::Task<Attempt> attempt(int number, bool tunMode, std::optional<QString> password, PasswordsInUse &held);
    QCoro::Task<void> closeStuckService();

    CoreState &_state;
    CoreProfileWriter &_profile;
    CoreStartStop &_startStop;
};
