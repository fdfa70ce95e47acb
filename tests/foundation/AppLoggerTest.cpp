#include "foundation/AppLogger.h"
#include "support/TestEnvironment.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

namespace {

class AppLoggerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        logDir = QDir(rootDir()).filePath(QStringLiteral("logs"));
    }
    AppLogger &log = AppLogger::getInstance();
    VirtualClock clock{QDateTime(QDate(2025, 3, 1), QTime(9, 5, 7, 42))};
    VirtualClock::Scope scope{clock};
    QString logDir;

    QString file(const QString &name) const { return readText(QDir(logDir).filePath(name)); }
};

TEST_F(AppLoggerTest, LineFormat) {
    LogEntry entry{clock.now(), LogLevel::info, LogType::app, QStringLiteral("应用启动"), std::nullopt, std::nullopt};
    EXPECT_EQ(entry.toString(), QStringLiteral("[2025-03-01 09:05:07.042] [INFO] [APP] 应用启动"));
    entry.level = LogLevel::error;
    entry.type = LogType::http;
    entry.error = QStringLiteral("timeout");
    entry.stackTrace = QStringLiteral("#0 main");
    EXPECT_EQ(entry.toString(), QStringLiteral("[2025-03-01 09:05:07.042] [ERROR] [HTTP] 应用启动 - timeout\n#0 main"));
}

TEST_F(AppLoggerTest, CallFormsRouteToTheRightFileLevelAndErrorParts) {
    log.initialize(logDir);
    log.info(QStringLiteral("m1"), QStringLiteral("E1"));
    log.info(QStringLiteral("m2"), LogType::http);
    log.error(QStringLiteral("m3"), LogType::http, QStringLiteral("E3"));
    log.error(QStringLiteral("m4"), QStringLiteral("E4"), QStringLiteral("stack4"));
    log.warning(QStringLiteral("m5"));
    AppLogger::errorStatic(QStringLiteral("m6"), QStringLiteral("E6"));
    log.debug(QStringLiteral("dropped"));

    const QString ts = QStringLiteral("[2025-03-01 09:05:07.042] ");
    EXPECT_EQ(file(QStringLiteral("app_20250301.log")),
              ts + "[INFO] [APP] m1 - E1\n" + ts + "[ERROR] [APP] m4 - E4\nstack4\n" + ts + "[WARNING] [APP] m5\n" + ts +
                  "[ERROR] [APP] m6 - E6\n");
    EXPECT_EQ(file(QStringLiteral("http_20250301.log")), ts + "[INFO] [HTTP] m2\n" + ts + "[ERROR] [HTTP] m3 - E3\n");
    EXPECT_TRUE(log.memoryLogs(LogType::app).size() == 4u) << "the debug line is neither written nor kept";
}

struct FilterCase {
    LogLevel minLevel;
    LogLevel lineLevel;
    bool typeOn;
    bool written;
};

class AppLoggerFilterTest : public AppLoggerTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(AppLoggerFilterTest, LevelAndTypeSwitches) {
    const FilterCase c = GetParam();
    log.initialize(logDir);
    log.setMinLogLevel(c.minLevel);
    log.setLogFilter(LogType::mihomo, c.typeOn);
    log.debugLog(QStringLiteral("x"), LogType::mihomo); // one call per level below
    log.infoLog(QStringLiteral("x"), LogType::mihomo);
    const auto before = log.memoryLogs(LogType::mihomo).size();
    switch (c.lineLevel) {
    case LogLevel::debug: log.debugLog(QStringLiteral("line"), LogType::mihomo); break;
    case LogLevel::info: log.infoLog(QStringLiteral("line"), LogType::mihomo); break;
    case LogLevel::warning: log.warningLog(QStringLiteral("line"), LogType::mihomo); break;
    case LogLevel::error: log.errorLog(QStringLiteral("line"), LogType::mihomo); break;
    }
    EXPECT_EQ(log.memoryLogs(LogType::mihomo).size() - before, c.written ? 1u : 0u);
    EXPECT_EQ(file(QStringLiteral("mihomo_20250301.log")).contains(QStringLiteral("] line")), c.written);
}

INSTANTIATE_TEST_SUITE_P(Table, AppLoggerFilterTest,
                         ::testing::Values(FilterCase{LogLevel::info, LogLevel::debug, true, false},
                                           FilterCase{LogLevel::info, LogLevel::info, true, true},
                                           FilterCase{LogLevel::debug, LogLevel::debug, true, true},
                                           FilterCase{LogLevel::warning, LogLevel::info, true, false},
                                           FilterCase{LogLevel::warning, LogLevel::error, true, true},
                                           FilterCase{LogLevel::error, LogLevel::warning, true, false},
                                           FilterCase{LogLevel::debug, LogLevel::error, false, false}));

TEST_F(AppLoggerTest, BeforeInitializeLinesGoToTheConsoleOnly) {
    log.info(QStringLiteral("early"));
    EXPECT_EQ(consoleLines(), QStringList{QStringLiteral("[2025-03-01 09:05:07.042] [INFO] [APP] early")});
    EXPECT_FALSE(QFileInfo::exists(logDir));
}

TEST_F(AppLoggerTest, FilesArePerTypeAndDayPrivateAndFlushedAtOnce) {
    log.initialize(logDir);
    QStringList expected;
    for (const char *type : {"app", "http", "mihomo", "subscribe", "helper", "core"})
        expected << QStringLiteral("%1_20250301.log").arg(QLatin1String(type));
    expected.sort();
    EXPECT_EQ(QDir(logDir).entryList(QDir::Files, QDir::Name), expected);
    EXPECT_EQ(unixMode(QDir(logDir).filePath(QStringLiteral("app_20250301.log"))), 0600);
    EXPECT_EQ(unixMode(logDir), 0700) << "the logger made the folder: only the user may look in";

    log.info(QStringLiteral("visible at once"));
    // Read through an independent handle: nothing may sit in a buffer.
    EXPECT_TRUE(file(QStringLiteral("app_20250301.log")).contains(QStringLiteral("visible at once")));

    // A run past midnight keeps the file of the day it opened.
    clock.advance(24LL * 3600 * 1000);
    log.info(QStringLiteral("next day"));
    EXPECT_TRUE(file(QStringLiteral("app_20250301.log")).contains(QStringLiteral("next day")));
}

TEST_F(AppLoggerTest, CleanLogsDeletesEveryDayOfOnlyThatTypeAndReopensToday) {
    QDir().mkpath(logDir);
    for (const char *name : {"app_20240101.log", "app_20250301.log", "apple_20240101.log", "http_20240101.log", "app_notes.txt"}) {
        QFile f(QDir(logDir).filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old run\n");
    }
    log.initialize(logDir);
    log.info(QStringLiteral("kept in memory"));
    log.cleanLogs(LogType::app);

    EXPECT_TRUE(log.memoryLogs(LogType::app).empty());
    EXPECT_FALSE(QFileInfo::exists(QDir(logDir).filePath(QStringLiteral("app_20240101.log"))));
    EXPECT_TRUE(QFileInfo::exists(QDir(logDir).filePath(QStringLiteral("apple_20240101.log"))));
    EXPECT_TRUE(QFileInfo::exists(QDir(logDir).filePath(QStringLiteral("http_20240101.log"))));
    EXPECT_TRUE(QFileInfo::exists(QDir(logDir).filePath(QStringLiteral("app_notes.txt"))));
    EXPECT_EQ(file(QStringLiteral("app_20250301.log")), QString());

    log.info(QStringLiteral("fresh"));
    EXPECT_EQ(file(QStringLiteral("app_20250301.log")), QStringLiteral("[2025-03-01 09:05:07.042] [INFO] [APP] fresh\n"));
}

TEST_F(AppLoggerTest, ATypeWithoutItsFileFallsBackToTheAppFileWithItsName) {
    log.initialize(logDir);
    // The helper file's name is taken by a directory: cleaning cannot reopen it.
    QDir(logDir).mkpath(QStringLiteral("blocked"));
    QFile::remove(QDir(logDir).filePath(QStringLiteral("helper_20250301.log")));
    QDir(logDir).mkpath(QStringLiteral("helper_20250301.log"));
    EXPECT_THROW(log.cleanLogs(LogType::helper), std::runtime_error);

    log.warningLog(QStringLiteral("orphan"), LogType::helper);
    EXPECT_TRUE(file(QStringLiteral("app_20250301.log")).endsWith(QStringLiteral("[WARNING] [HELPER] orphan - LogType.helper\n")));
}

// A secret in use reads "***" in every part of every line, in the file as in memory, until the
// last scope that holds it ends.
TEST_F(AppLoggerTest, ASecretReadsAsStarsWhileAScopeHoldsIt) {
    log.initialize(logDir);
    const QString secret = QStringLiteral("pa$s\"wörd");
    std::optional<AppLogger::SecretScope> outer(std::in_place, secret);
    {
        const AppLogger::SecretScope inner(secret);
        log.error(QStringLiteral("sudo: read password ") + secret, QStringLiteral("echo ") + secret,
                  QStringLiteral("#0 ") + secret);
        log.warning(QStringLiteral("http ") + secret, LogType::http);
    }
    log.info(QStringLiteral("still held: ") + secret);
    EXPECT_EQ(log.masked(QStringLiteral("x ") + secret), QStringLiteral("x ***"));
    outer.reset();
    log.info(QStringLiteral("free: ") + secret);

    QStringList lines;
    for (LogType type : {LogType::app, LogType::http})
        for (const LogEntry &entry : log.memoryLogs(type))
            lines << entry.toString();
    EXPECT_EQ(lines, (QStringList{QStringLiteral("[2025-03-01 09:05:07.042] [ERROR] [APP] sudo: read password *** - echo ***\n#0 ***"),
                                  QStringLiteral("[2025-03-01 09:05:07.042] [INFO] [APP] still held: ***"),
                                  QStringLiteral("[2025-03-01 09:05:07.042] [INFO] [APP] free: ") + secret,
                                  QStringLiteral("[2025-03-01 09:05:07.042] [WARNING] [HTTP] http ***")}));
    const QString written = file(QStringLiteral("app_20250301.log")) + file(QStringLiteral("http_20250301.log"));
    EXPECT_EQ(written.count(secret), 1) << written.toStdString();
    EXPECT_EQ(log.masked(secret), secret);
}

TEST_F(AppLoggerTest, MemoryKeepsTheLastThousandLinesPerType) {
    for (int i = 0; i < AppLogger::kMemoryLimit + 1; ++i)
        log.infoLog(QString::number(i), LogType::core);
    const auto memory = log.memoryLogs(LogType::core);
    ASSERT_EQ(memory.size(), 1000u);
    EXPECT_EQ(memory.front().message, QStringLiteral("1"));
    EXPECT_EQ(memory.back().message, QStringLiteral("1000"));
}

TEST_F(AppLoggerTest, NamesAndLookups) {
    EXPECT_EQ(logLevelFromName(QStringLiteral("warning")), LogLevel::warning);
    EXPECT_EQ(logLevelFromName(QStringLiteral("INFO")), std::nullopt);
    EXPECT_EQ(logTypeFromName(QStringLiteral("subscribe")), LogType::subscribe);
    EXPECT_EQ(logTypeFromName(QStringLiteral("other")), std::nullopt);
}

} // namespace
