#pragma once

// What the benchmark binaries share: their main (the Qt application each needs, then every
// benchmark), the delivery of what a change in a widget left pending, its painted frame, the
// times of the steps a benchmark takes, and the process's memory.

#include "theme/AppTheme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

enum class BenchApplication {
    none,    // no Qt application object: the benchmark needs no event loop
    core,    // a QCoreApplication: sockets, timers and processes
    widgets, // a QApplication on Qt's offscreen platform (unless one is set), animations off
};

// The main of a benchmark binary. warmUp runs once before anything is measured, so that fonts and
// styles loaded on first use are not counted in the first benchmark.
inline int runBenchmarks(int argc, char **argv, BenchApplication kind, const std::function<void()> &warmUp = {}) {
    std::unique_ptr<QCoreApplication> application;
    if (kind == BenchApplication::widgets) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        AppTheme::setAnimationsEnabled(false);
    } else if (kind == BenchApplication::core) {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    if (warmUp)
        warmUp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Delivers what the last change left pending: posted events, layouts, deleted widgets and the
// updates of what shows, up through every parent.
inline void deliverPending() {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// Lays out what changed and paints the whole window, as its next frame on screen would.
inline void paintFrame(QWidget *window) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QPixmap frame = window->grab();
    benchmark::DoNotOptimize(frame);
}

// The wall time of each step a benchmark takes, in milliseconds: the median and the longest are
// what a user feels (one frozen frame is not averaged away).
class StepTimes {
public:
    template<typename Step>
    double time(Step &&step) {
        QElapsedTimer timer;
        timer.start();
        step();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        _ms.push_back(ms);
        return ms;
    }

    double median() const {
        if (_ms.empty())
            return 0;
        std::vector<double> sorted = _ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    double longest() const { return _ms.empty() ? 0 : *std::max_element(_ms.begin(), _ms.end()); }
    double total() const {
        double sum = 0;
        for (double ms : _ms)
            sum += ms;
        return sum;
    }
    std::size_t count() const { return _ms.size(); }

    // As counters: name_p50_ms and name_max_ms.
    void report(benchmark::State &state, const std::string &name) const {
        state.counters[name + "_p50_ms"] = median();
        state.counters[name + "_max_ms"] = longest();
    }

private:
    std::vector<double> _ms;
};

// Milliseconds of CPU the process (every thread) has spent so far.
inline double processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// Bytes the heap hands out now, large blocks (mapped on their own) included.
inline long long heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

// Bytes of the process in memory now.
inline long long residentBytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}
