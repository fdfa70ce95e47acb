// The start-up's load of the settings file, which runs on the UI thread before the first page:
// a file just under the size bound (read, decoded, merged; a hosts map of 10 000 entries, as many
// as one object of a file may hold) and a 200 MiB file (refused by its size and renamed aside).

#include "BenchSupport.h"
#include "foundation/AppLogger.h"
#include "foundation/PathManager.h"
#include "models/AppConfigModel.h"
#include "settings/AppConfigManager.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QString settingsIn(const QTemporaryDir &root) {
    auto &paths = PathManager::getInstance();
    paths.setPlatformDirectories(root.filePath(QStringLiteral("support")), root.filePath(QStringLiteral("tmp")));
    paths.initialize();
    AppLogger::getInstance().setConsoleSink([](const QString &) {});
    return paths.getConfigFilePath();
}

void load(benchmark::State &state) {
    AppConfigManager::resetForTests();
    if (!QCoro::waitFor(AppConfigManager::getInstance().initialize()))
        state.SkipWithError("initialize failed");
}

void BM_LoadAFileNearTheBound(benchmark::State &state) {
    QTemporaryDir root;
    const QString path = settingsIn(root);
    AppConfigModel::TextMap hosts;
    for (int i = 0; i < 10000; ++i)
        hosts.emplace_back(QStringLiteral("host-%1.").arg(i, 5, 10, QLatin1Char('0')) + QString(60, QLatin1Char('a')) +
                               QStringLiteral(".example"),
                           QStringLiteral("10.0.0.1"));
    const QByteArray text =
        QByteArray::fromStdString(AppConfigModel::createDefault().copyWith({.hosts = hosts}).toJson().dump());
    if (text.size() > AppConfigManager::kMaxFileBytes) {
        state.SkipWithError("the file is over the bound");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text);
        file.close();
        state.ResumeTiming();
        load(state);
    }
    state.counters["file_KiB"] = double(text.size()) / 1024.0;
}
BENCHMARK(BM_LoadAFileNearTheBound)->Unit(benchmark::kMillisecond);

void BM_RefuseA200MiBFile(benchmark::State &state) {
    QTemporaryDir root;
    const QString path = settingsIn(root);
    for (auto _ : state) {
        state.PauseTiming();
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(R"({"mixed-port":7003})");
        file.resize(qint64(200) << 20);
        file.close();
        state.ResumeTiming();
        load(state);
    }
}
BENCHMARK(BM_RefuseA200MiBFile)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return runBenchmarks(argc, argv, BenchApplication::core); }
