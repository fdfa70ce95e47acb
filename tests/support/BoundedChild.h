#pragma once

#include <QString>

// Runs the current test again in a child process of this test binary, for a test whose fault
// would hang the thread that runs it or grow its memory without end: the child is killed when it
// has not ended by a deadline (a bound for a broken run, not a timing: a sound run ends long
// before it) or when its resident memory passes a bound, so such a fault fails the test instead
// of leaving a binary stuck or the machine out of memory. The child knows it is one by
// isBoundedChild().
struct BoundedChildRun {
    enum class Ending { passed, failed, hung, grew, crashed };
    Ending ending = Ending::crashed;
    QString output; // the child's standard output and error
    qint64 peakResidentBytes = 0;

    // What went wrong, for a failed expectation.
    QString describe() const;
};

BoundedChildRun runThisTestInBoundedChild(int deadlineMs, qint64 maxResidentBytes);
bool isBoundedChild();
