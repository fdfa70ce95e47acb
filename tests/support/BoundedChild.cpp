#include "support/BoundedChild.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

const QString kChildVariable = QStringLiteral("RUVENA_BOUNDED_CHILD");

// VmRSS of a process, from its status file; 0 once it is gone.
qint64 residentBytes(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

} // namespace

QString BoundedChildRun::describe() const {
    static const char *const kEndings[] = {"passed", "failed", "hung: killed at the deadline",
                                           "grew: killed past the memory bound", "crashed"};
    return QStringLiteral("the child %1 (peak %2 MiB)\n%3")
        .arg(QString::fromLatin1(kEndings[static_cast<int>(ending)]))
        .arg(peakResidentBytes / (1024 * 1024))
        .arg(output);
}

bool isBoundedChild() {
    return qEnvironmentVariableIsSet("RUVENA_BOUNDED_CHILD");
}

BoundedChildRun runThisTestInBoundedChild(int deadlineMs, qint64 maxResidentBytes) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildVariable, QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromLatin1(info->test_suite_name()),
                                                            QString::fromLatin1(info->name()))});
    BoundedChildRun run;
    if (!child.waitForStarted(deadlineMs)) {
        run.output = child.errorString();
        return run;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    std::optional<BoundedChildRun::Ending> killedFor;
    while (!child.waitForFinished(20)) {
        run.peakResidentBytes = std::max(run.peakResidentBytes, residentBytes(child.processId()));
        if (run.peakResidentBytes > maxResidentBytes)
            killedFor = BoundedChildRun::Ending::grew;
        else if (elapsed.elapsed() > deadlineMs)
            killedFor = BoundedChildRun::Ending::hung;
        if (killedFor) {
            child.kill();
            child.waitForFinished(-1);
            break;
        }
    }
    run.output = QString::fromUtf8(child.readAll());
    if (killedFor)
        run.ending = *killedFor;
    else if (child.exitStatus() != QProcess::NormalExit)
        run.ending = BoundedChildRun::Ending::crashed;
    else
        run.ending = child.exitCode() == 0 && run.output.contains(QStringLiteral("[  PASSED  ] 1 test"))
                         ? BoundedChildRun::Ending::passed
                         : BoundedChildRun::Ending::failed;
    return run;
}
