#pragma once

#include "support/ServiceStandin.h"
#include "support/TestEnvironment.h"
#include "support/VirtualTime.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <utility>

// The service as the client meets it: the stand-in service over real sockets with one
// registered user, the HTTP client pointed at it and trusting its authority, the API service
// initialised, and the virtual clock standing in for every pause.
class ServiceFixture : public TestEnvironment {
protected:
    static const QString kEmail;
    static const QString kPassword;
    static const QString kNickname;

    void SetUp() override;
    void TearDown() override;

    // The task's result, its pauses skipped on the virtual clock.
    template<typename T>
    T run(QCoro::Task<T> task) {
        return runOnVirtualTime(clock, std::move(task));
    }

    VirtualClock clock;
    VirtualClock::Scope scope{clock};
    ServiceStandin standin;
};
