// The client's footprint beside a bare Qt window of the same size (bench/bare-window), each
// started three times, alternately, under the offscreen platform with the UI driver preloaded:
//   - spawn to first paint of the shown window (manual time): the spawn is the process's start
//     time from /proc, the paint the driver's CLOCK_MONOTONIC stamp;
//   - RSS (VmRSS) and PSS after 20 s idle (the client: signed in, dashboard shown, proxy on);
//   - CPU (utime + stime) over the 30 s that follow, in % of one core; the client's core beside
//     it, not counted.
// The medians and their ratios are printed at the end with the aims: memory at most 1.5x the
// bare window and 50 MB, start-up at most 1.5x, CPU below 0.5 %; and the client's start-up split
// into its steps by the times of its log lines.
//
// Needs the local build (cmake --preset local && cmake --build --preset local); run it from
// the ci build: build/ci/bench/ClientFootprintBench.

#include "BenchSupport.h"
#include "support/LocalClient.h"
#include "MainRoad.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <thread>

#include <csignal>
#include <unistd.h>

namespace {

using Json = DriverClient::Json;

constexpr int kIdleSeconds = 20;
constexpr int kCpuSeconds = 30;

// The client's start-up, step by step: each step ends at the first log line that starts with its
// text (the client's own log, millisecond stamps), the last at the first paint.
struct StartupStep {
    const char *name;
    const char *endsAtLine;
};
constexpr StartupStep kStartupSteps[] = {
    {"process start to the app's first line (libraries, Qt, host)", "应用启动"},
    {"settings, preferences, keychain, core copy", "启动Clash Core进程"},
    {"core process start until it connects", "客户端Socket连接成功"},
    {"pause after the core start, liveness probe", "Clash Core进程已启动"},
    {"core init, tray, port checks", "已确认使用配置的端口"},
    {"window shown to first paint", nullptr},
};
constexpr std::size_t kStepCount = std::size(kStartupSteps);

struct Figures {
    double startupMs = 0;
    std::vector<double> stepMs; // kStartupSteps, in order; empty when the log could not be read
    double rssMB = 0;
    double pssMB = 0;
    double cpuPercent = 0;
    double coreCpuPercent = 0;
};
std::map<std::string, std::vector<Figures>> results;

long long clockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::vector<std::string> statFields(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = file.readAll();
    // The command name may hold spaces; the fields after it are plain.
    const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
    std::vector<std::string> fields{"pid", "comm"};
    for (const QByteArray &field : rest)
        fields.push_back(field.toStdString());
    return fields;
}

// The process's start in CLOCK_MONOTONIC nanoseconds (the kernel keeps it since boot, in ticks).
long long startedAtNs(qint64 pid) {
    const auto fields = statFields(pid);
    if (fields.size() < 22)
        return 0;
    const long long ticks = std::stoll(fields[21]);
    const long long bootToMonotonic = clockNs(CLOCK_BOOTTIME) - clockNs(CLOCK_MONOTONIC);
    return ticks * (1000000000LL / sysconf(_SC_CLK_TCK)) - bootToMonotonic;
}

double cpuSeconds(qint64 pid) {
    const auto fields = statFields(pid);
    if (fields.size() < 15)
        return 0;
    return static_cast<double>(std::stoll(fields[13]) + std::stoll(fields[14])) / sysconf(_SC_CLK_TCK);
}

double statusKB(const QString &file, const QByteArray &key) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : in.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toDouble();
    return 0;
}

qint64 pidOfChild(qint64 parent, const QString &name) {
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const auto fields = statFields(entry.toLongLong());
        if (fields.size() > 3 && std::stoll(fields[3]) == parent) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(entry));
            if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll().trimmed()).startsWith(name.left(15)))
                return entry.toLongLong();
        }
    }
    return 0;
}

// What both subjects share once their window is up: idle, memory, CPU.
void measureIdle(qint64 pid, qint64 corePid, Figures &figures) {
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    figures.rssMB = statusKB(QStringLiteral("/proc/%1/status").arg(pid), "VmRSS:") / 1024.0;
    figures.pssMB = statusKB(QStringLiteral("/proc/%1/smaps_rollup").arg(pid), "Pss:") / 1024.0;
    const double before = cpuSeconds(pid);
    const double coreBefore = corePid ? cpuSeconds(corePid) : 0;
    std::this_thread::sleep_for(std::chrono::seconds(kCpuSeconds));
    figures.cpuPercent = 100.0 * (cpuSeconds(pid) - before) / kCpuSeconds;
    figures.coreCpuPercent = corePid ? 100.0 * (cpuSeconds(corePid) - coreBefore) / kCpuSeconds : 0;
}

// Splits spawn -> first paint (both CLOCK_MONOTONIC) at the client's log lines.
std::vector<double> startupSteps(const QString &logFile, long long spawnedNs, long long paintedNs) {
    QFile log(logFile);
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // The log's stamps are wall-clock time: the spawn on the same clock.
    const QDateTime spawned = QDateTime::currentDateTime().addMSecs(-(clockNs(CLOCK_MONOTONIC) - spawnedNs) / 1000000);
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
    // Milliseconds from the spawn to the first line whose text starts with `text`:
    // "[2026-12-13 01:09:24.048] [INFO] [APP] text".
    auto stampOf = [&](const char *text) -> std::optional<double> {
        const QString wanted = QString::fromUtf8(text);
        for (const QString &line : lines) {
            const qsizetype at = line.indexOf(QStringLiteral("] [APP] "));
            if (at >= 0 && QStringView(line).mid(at + 8).startsWith(wanted))
                return static_cast<double>(
                    spawned.msecsTo(QDateTime::fromString(line.mid(1, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))));
        }
        return std::nullopt;
    };
    std::vector<double> steps;
    double previous = 0;
    for (const StartupStep &step : kStartupSteps) {
        const std::optional<double> end =
            step.endsAtLine ? stampOf(step.endsAtLine) : static_cast<double>(paintedNs - spawnedNs) / 1e6;
        if (!end)
            return {};
        steps.push_back(*end - previous);
        previous = *end;
    }
    return steps;
}

QString driverLibrary() {
    return QStringLiteral(RUVENA_SOURCE_DIR "/build/local/tools/ui-driver/libruvena-ui-driver.so");
}

bool runBareWindow(Figures &figures, std::string &problem) {
    QTemporaryDir dir;
    QProcess window;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("LD_PRELOAD"), driverLibrary());
    environment.insert(QStringLiteral("RUVENA_UI_DRIVER_SOCKET"), dir.filePath(QStringLiteral("driver.sock")));
    window.setProcessEnvironment(environment);
    window.start(QStringLiteral(RUVENA_BINARY_DIR "/bench/bare-window"), {});
    DriverClient driver;
    if (!window.waitForStarted(5000) || !driver.connect(dir.filePath(QStringLiteral("driver.sock")).toStdString(), 30000)) {
        problem = "the bare window did not start";
        return false;
    }
    long long painted = 0;
    for (int i = 0; i < 300 && !(painted = driver.send(Json{{"cmd", "firstPaint"}}).value("ns", 0LL)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    figures.startupMs = static_cast<double>(painted - startedAtNs(window.processId())) / 1e6;
    measureIdle(window.processId(), 0, figures);
    window.terminate();
    window.waitForFinished(5000);
    return painted != 0;
}

bool runClient(Figures &figures, std::string &problem) {
    QTemporaryDir dir;
    LocalClient client(dir.path());
    if (!client.start()) {
        problem = "the client did not start: " + client.output().toStdString();
        return false;
    }
    long long painted = 0;
    for (int i = 0; i < 300 && !(painted = client.driver().send(Json{{"cmd", "firstPaint"}}).value("ns", 0LL)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const qint64 pid = client.clientPid();
    figures.startupMs = static_cast<double>(painted - startedAtNs(pid)) / 1e6;
    figures.stepMs = startupSteps(client.findFile(QStringLiteral("app_*.log")), startedAtNs(pid), painted);
    if (!client.signIn(&problem) || !client.switchProxyOn(&problem))
        return false;
    measureIdle(pid, pidOfChild(pid, QStringLiteral("libclash-helper")), figures);
    client.driver().send(Json{{"cmd", "keys"}, {"keys", "Ctrl+Q"}});
    client.waitForExit(25000);
    return painted != 0;
}

void Footprint(benchmark::State &state, const std::string &subject) {
    for (auto _ : state) {
        Figures figures;
        std::string problem;
        const bool ran = subject == "client" ? runClient(figures, problem) : runBareWindow(figures, problem);
        if (!ran) {
            state.SkipWithError(problem.c_str());
            return;
        }
        state.SetIterationTime(figures.startupMs / 1000.0);
        state.counters["rss_MB"] = figures.rssMB;
        state.counters["pss_MB"] = figures.pssMB;
        state.counters["cpu_pct"] = figures.cpuPercent;
        if (subject == "client")
            state.counters["core_cpu_pct"] = figures.coreCpuPercent;
        results[subject].push_back(figures);
    }
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double medianOf(const std::string &subject, double Figures::*field) {
    std::vector<double> values;
    for (const Figures &f : results[subject])
        values.push_back(f.*field);
    return median(values);
}

} // namespace

int main(int argc, char **argv) {
    QString why;
    if (!LocalClient::built(&why)) {
        std::fprintf(stderr, "ClientFootprintBench: %s\n", qPrintable(why));
        return 1;
    }
    // Alternately, so a change in the machine's load touches both alike.
    for (int run = 1; run <= 3; ++run)
        for (const char *subject : {"bare_window", "client"})
            benchmark::RegisterBenchmark(("Footprint/" + std::string(subject) + "/run:" + std::to_string(run)).c_str(),
                                         Footprint, std::string(subject) == "client" ? "client" : "bare")
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    runBenchmarks(argc, argv, BenchApplication::none);

    const double bareStart = medianOf("bare", &Figures::startupMs), start = medianOf("client", &Figures::startupMs);
    const double bareRss = medianOf("bare", &Figures::rssMB), rss = medianOf("client", &Figures::rssMB);
    const double barePss = medianOf("bare", &Figures::pssMB), pss = medianOf("client", &Figures::pssMB);
    const double cpu = medianOf("client", &Figures::cpuPercent);
    std::printf("\nmedians of %zu client and %zu bare-window runs\n", results["client"].size(), results["bare"].size());
    std::printf("  start-up   client %7.0f ms   bare %7.0f ms   ratio %.2f (aim <= 1.5)\n", start, bareStart,
                bareStart > 0 ? start / bareStart : 0);
    std::printf("  RSS        client %7.1f MB   bare %7.1f MB   ratio %.2f (aim <= 1.5 and <= 50 MB)\n", rss, bareRss,
                bareRss > 0 ? rss / bareRss : 0);
    std::printf("  PSS        client %7.1f MB   bare %7.1f MB   ratio %.2f\n", pss, barePss, barePss > 0 ? pss / barePss : 0);
    std::printf("  CPU        client %7.2f %%    bare %7.2f %%    (aim < 0.5 %% of a core); core %.2f %% (not counted)\n",
                cpu, medianOf("bare", &Figures::cpuPercent), medianOf("client", &Figures::coreCpuPercent));
    std::printf("  the client's start-up by step (median ms; the log stamps to the millisecond, the spawn to the tick)\n");
    for (std::size_t i = 0; i < kStepCount; ++i) {
        std::vector<double> values;
        for (const Figures &f : results["client"])
            if (f.stepMs.size() == kStepCount)
                values.push_back(f.stepMs[i]);
        std::printf("    %7.0f  %s\n", median(values), kStartupSteps[i].name);
    }
    return 0;
}
