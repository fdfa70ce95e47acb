#pragma once

#include "theme/AppTheme.h"

#include <QApplication>

#include <benchmark/benchmark.h>

// The main of a page benchmark: Qt's offscreen platform, an application object, no animations.
inline int runPageBenchmarks(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::setAnimationsEnabled(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
