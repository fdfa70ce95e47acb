#pragma once

#include "support/RecordingErrorDialog.h"
#include "support/ServiceStandin.h"
#include "support/ShellFixture.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <vector>

// The shell with the stand-in service behind the API client, for the pages that reach the service
// (welcome, sign-in, registration): one registered user, the API client not yet initialised (the
// welcome page does that), a test page standing in for "/home", the network-error dialog recorded,
// and every link the client hands to the browser caught instead of opened.
class PageServiceFixture : public ShellFixture {
protected:
    static const QString kEmail;
    static const QString kPassword;

    void SetUp() override;
    void TearDown() override;

    // Runs the loop until condition holds: real I/O as it comes, and the virtual clock moved to
    // each next timer that is at most maxStepMs away (pauses and retry waits, never a request's
    // own time-out). False when it did not hold within realLimitMs.
    bool runUntil(const std::function<bool()> &condition, qint64 maxStepMs = 1000, int realLimitMs = 8000);
    // Moves the virtual clock by ms, letting real I/O run as well.
    void advance(qint64 ms);

    // Signs the user in through the API, as an earlier run did: token and credentials saved.
    void signInEarlier();
    QString currentRoute() const;

    ServiceStandin standin;
    RecordingErrorDialog networkErrors;
    std::vector<QUrl> openedLinks;
};
