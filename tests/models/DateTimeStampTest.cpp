#include "engine/manager/ClashManager.h"
#include "engine/tasks/ServiceTask.h"
#include "models/AppConfigModel.h"
#include "models/JsonReader.h"
#include "support/EventWait.h"
#include "support/ScopedTimeZone.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// The one reader of date-times and what the client writes with it: an offset from -14:00 to
// +14:00 with minutes 00-59 reads, anything else is a date that does not read; and every time
// stamp the client writes reads back as the time it wrote.

namespace {

using nlohmann::ordered_json;

QDateTime utc(int month, int day, int hour, int minute) {
    return QDateTime(QDate(2026, month, day), QTime(hour, minute), Qt::UTC);
}

struct OffsetCase {
    const char *text;
    std::optional<QDateTime> instant; // nothing: the text does not read
};

TEST(DateTimeOffsetTest, OffsetsReadFromMinus14To14WithMinutesUnder60) {
    const std::vector<OffsetCase> cases = {
        {"2026-06-30T12:00:00+14:00", utc(6, 29, 22, 0)},
        {"2026-06-30T12:00:00-14:00", utc(7, 1, 2, 0)},
        {"2026-06-30T12:00:00+1400", utc(6, 29, 22, 0)},
        {"2026-06-30T12:00:00+14", utc(6, 29, 22, 0)},
        {"2026-06-30T12:00:00 -14", utc(7, 1, 2, 0)},
        {"2026-06-30T12:00:00+13:59", utc(6, 29, 22, 1)},
        {"2026-06-30T12:00:00+05:45", utc(6, 30, 6, 15)},
        {"2026-06-30T12:00:00-09:30", utc(6, 30, 21, 30)},
        {"2026-06-30T12:00:00+00:00", utc(6, 30, 12, 0)},
        {"2026-06-30T12:00:00-00:00", utc(6, 30, 12, 0)},
        {"2026-06-30T12:00:00Z", utc(6, 30, 12, 0)},
        {"2026-06-30T12:00:00z", utc(6, 30, 12, 0)},
        {"2026-06-30T12:00:00+14:01", std::nullopt},
        {"2026-06-30T12:00:00-14:01", std::nullopt},
        {"2026-06-30T12:00:00+15:00", std::nullopt},
        {"2026-06-30T12:00:00-15", std::nullopt},
        {"2026-06-30T12:00:00+09:60", std::nullopt},
        {"2026-06-30T12:00:00+0960", std::nullopt},
        {"2026-06-30T12:00:00+13:60", std::nullopt},
        {"2026-06-30T12:00:00+24:00", std::nullopt},
        {"2026-06-30T12:00:00+99:99", std::nullopt},
        {"2026-06-30T12:00:00-99:99", std::nullopt},
    };
    for (const OffsetCase &row : cases) {
        const std::optional<QDateTime> read = JsonReader::parseDateTime(QString::fromLatin1(row.text));
        ASSERT_EQ(read.has_value(), row.instant.has_value()) << row.text;
        if (read)
            EXPECT_EQ(read->toUTC(), *row.instant) << row.text;
    }
}

// A text without an offset is a local time, taken as written: the same date and time, in the
// machine's zone.
TEST(DateTimeOffsetTest, ATimeWithoutOffsetIsLocal) {
    const ScopedTimeZone zone("Asia/Shanghai");
    const std::optional<QDateTime> read = JsonReader::parseDateTime(QStringLiteral("2026-06-30T12:00:00.5"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(*read, QDateTime(QDate(2026, 6, 30), QTime(12, 0, 0, 500)));
    EXPECT_EQ(read->toUTC(), utc(6, 30, 4, 0).addMSecs(500));
}

// Whatever the reader takes, the writer writes so that it reads back as the same time at the
// same offset: "+99:99" was taken as +100:39 and written so, which the next start refused.
TEST(DateTimeStampTest, EveryTimeTheReaderTakesIsWrittenSoThatItReadsBackEqual) {
    const ScopedTimeZone zone("Asia/Shanghai");
    const char *const texts[] = {
        "2026-06-30T12:00:00+14:00",  "2026-06-30T12:00:00-14:00",     "2026-06-30T12:00:00+05:45",
        "2026-06-30T12:00:00-00:30",  "2026-06-30T12:00:00Z",          "2026-06-30T12:00:00",
        "2025-03-01 09:05:07.042513", "9999-12-31T23:59:59.999-14:00", "0000-01-01T00:00:00+14:00",
        "2026-06-30T12:00:00+14:01",  "2026-06-30T12:00:00+09:60",     "2026-06-30T12:00:00+99:99",
        "2026-06-30T12:00:00-99:99",
    };
    for (const char *text : texts) {
        const std::optional<QDateTime> read = JsonReader::parseDateTime(QString::fromLatin1(text));
        if (!read)
            continue;
        const QString written = JsonReader::dateTimeText(*read);
        const std::optional<QDateTime> again = JsonReader::parseDateTime(written);
        ASSERT_TRUE(again) << text << " was written as " << written.toStdString();
        EXPECT_EQ(*again, *read) << text;
        EXPECT_EQ(again->offsetFromUtc(), read->offsetFromUtc()) << text;
        EXPECT_EQ(JsonReader::dateTimeText(*again), written) << text;
    }
}

// The writers of time stamps, each at times of the clock: the settings' "created_at" and
// "updated_at", a task result's time and the status's "last_check" read back as the time they
// were written at (to the millisecond the last two keep).
struct ResultTimes : ServiceTask {
    using ServiceTask::timestamp;
};

TEST(DateTimeStampTest, EveryTimeStampTheClientWritesReadsBackEqual) {
    const ScopedTimeZone zone("Asia/Shanghai");
    const QDateTime times[] = {
        QDateTime(QDate(2025, 3, 1), QTime(9, 5, 7, 42)),
        QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999)),
        QDateTime(QDate(2027, 1, 1), QTime(0, 0)),
    };
    for (const QDateTime &now : times) {
        VirtualClock clock(now);
        VirtualClock::Scope scope(clock);
        const std::string where = now.toString(Qt::ISODateWithMs).toStdString();

        const ordered_json settings = AppConfigModel::createDefault().toJson();
        const AppConfigModel reread = AppConfigModel::fromJson(settings);
        EXPECT_EQ(reread.createdAt, std::optional<QDateTime>(now)) << where;
        EXPECT_EQ(reread.updatedAt, std::optional<QDateTime>(now)) << where;
        EXPECT_EQ(reread.toJson()["created_at"], settings["created_at"]) << where;

        const std::string taskTime = ResultTimes::timestamp();
        EXPECT_EQ(JsonReader::parseDateTime(QString::fromStdString(taskTime)), std::optional<QDateTime>(now)) << taskTime;

        const ordered_json status = waitForTask(ClashManager::getInstance().getServiceStatusInfo());
        const std::string checked = status["connection"]["last_check"].get<std::string>();
        EXPECT_EQ(JsonReader::parseDateTime(QString::fromStdString(checked)), std::optional<QDateTime>(now)) << checked;
    }
}

} // namespace
