#pragma once

#include "foundation/PathManager.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

// Data folders under root and the stand-in core at the client's core path, as the client finds
// the real one. False (the benchmark skipped with the reason) when the stand-in is not built.
inline bool installStandinCore(const QTemporaryDir &root, benchmark::State &state) {
    auto &paths = PathManager::getInstance();
    paths.setPlatformDirectories(root.filePath(QStringLiteral("support")), root.filePath(QStringLiteral("tmp")));
    paths.initialize();
    const QString core = paths.getClashCorePath();
    QFile::remove(core);
    if (!QFile::copy(paths.assetPath(QStringLiteral("assets/help/libclash-helper")), core)) {
        state.SkipWithError("stand-in core not built");
        return false;
    }
    QFile::setPermissions(core, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}
