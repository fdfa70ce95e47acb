#include "foundation/Observable.h"

#include <QString>

#include <gtest/gtest.h>

TEST(ObservableTest, NotifiesOnRealChangesRefreshAndUpdateButNotWhenSilent) {
    Observable<QString> name(QStringLiteral("a"));
    QObject context;
    int notified = 0;
    name.subscribe(&context, [&] { ++notified; });

    name.set(QStringLiteral("a"));
    EXPECT_EQ(notified, 0);
    name.set(QStringLiteral("b"));
    EXPECT_EQ(notified, 1);
    name.setSilently(QStringLiteral("c"));
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(name.get(), QStringLiteral("c"));
    name.refresh();
    EXPECT_EQ(notified, 2);
    name.update([](QString &v) { v += QLatin1Char('!'); });
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(name(), QStringLiteral("c!"));
}

TEST(ObservableTest, SubscriptionEndsWithItsContext) {
    Observable<int> value(0);
    int notified = 0;
    {
        QObject context;
        value.subscribe(&context, [&] { ++notified; });
        value.set(1);
    }
    value.set(2);
    EXPECT_EQ(notified, 1);
}
