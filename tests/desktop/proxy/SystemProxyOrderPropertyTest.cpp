// Whatever the order of events, the user's own network settings come back: seeded random orders
// of what the user does in System Settings, what the client does and faults, played by
// ProxyOrderFixture against the real client objects over the stand-ins.
//
// Seeded: RUVENA_PROPERTY_SEEDS is a number of random seeds ("200") or a list ("7,19,23");
// RUVENA_PROPERTY_LENGTH the events per order; RUVENA_PROPERTY_SKIP event kinds left out
// ("userSwitchesProxy,restart"). A failing order is shrunk (events dropped while it still fails)
// and printed with its seed. The orders once found failing are fixed orders of their own files
// beside this one (SystemProxy*OrdersTest.cpp).

#include "support/ProxyOrderFixture.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <random>
#include <set>

namespace {

using Kind = ProxyOrderEvent::Kind;

// Event kinds left out of the orders, each until the fix it waits for has landed.
const std::set<Kind> kKindsSwitchedOff{};

// The seeds CI plays, and the length of each order.
const std::vector<std::uint64_t> kCiSeeds{1, 2, 3, 4, 5, 6, 7, 8};
constexpr int kDefaultLength = 14;

std::vector<std::uint64_t> seedsToPlay() {
    const QByteArray asked = qgetenv("RUVENA_PROPERTY_SEEDS").trimmed();
    if (asked.isEmpty())
        return kCiSeeds;
    std::vector<std::uint64_t> seeds;
    if (!asked.contains(',')) {
        // A count: that many fresh seeds.
        std::mt19937_64 random(std::random_device{}());
        for (int i = asked.toInt(); i > 0; --i)
            seeds.push_back(random() % 1000000000ULL);
        return seeds;
    }
    for (const QByteArray &seed : asked.split(','))
        if (!seed.trimmed().isEmpty())
            seeds.push_back(seed.trimmed().toULongLong());
    return seeds;
}

// The kinds switched off here, and those RUVENA_PROPERTY_SKIP names, to look for other faults
// past one that is known.
std::set<Kind> kindsLeftOut() {
    std::set<Kind> kinds = kKindsSwitchedOff;
    for (const QString &name : qEnvironmentVariable("RUVENA_PROPERTY_SKIP").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const std::optional<Kind> kind = ProxyOrderEvent::kindNamed(name.trimmed());
        if (kind)
            kinds.insert(*kind);
        else
            ADD_FAILURE() << "RUVENA_PROPERTY_SKIP: no event kind " << name.toStdString();
    }
    return kinds;
}

int orderLength() {
    const int asked = qEnvironmentVariableIntValue("RUVENA_PROPERTY_LENGTH");
    return asked > 0 ? asked : kDefaultLength;
}

} // namespace

class SystemProxyOrderPropertyTest : public ProxyOrderFixture {};

TEST_F(SystemProxyOrderPropertyTest, EveryOrderGivesTheUserBackTheirOwnSettings) {
    leftOut = kindsLeftOut();
    const int length = orderLength();
    QElapsedTimer spent;
    spent.start();
    int played = 0;
    int checks = 0;
    for (const std::uint64_t seed : seedsToPlay()) {
        const std::vector<ProxyOrderEvent> order = ProxyOrderEvent::randomOrder(seed, length);
        Outcome outcome = play(order);
        ++played;
        checks += outcome.checks;
        if (HasFatalFailure())
            return;
        if (qEnvironmentVariableIsSet("RUVENA_PROPERTY_TRACE"))
            std::cout << "seed " << seed << ":\n  " << outcome.trace.join(QStringLiteral("\n  ")).toStdString() << std::endl;
        if (!outcome.failed)
            continue;
        const std::vector<ProxyOrderEvent> shortest = shrink(order, &outcome);
        QStringList events;
        for (const ProxyOrderEvent &event : shortest)
            events << QStringLiteral("  ") + event.describe();
        ADD_FAILURE() << "seed " << seed << " (length " << length << "), shrunk to " << shortest.size() << " events:\n"
                      << events.join(QLatin1Char('\n')).toStdString() << "\nas played:\n  "
                      << outcome.trace.join(QStringLiteral("\n  ")).toStdString() << "\nfailed " << outcome.why.toStdString();
        // CI's seeds stop at the first failure, within the test's time-out; seeds asked for all run.
        if (qgetenv("RUVENA_PROPERTY_SEEDS").isEmpty())
            break;
    }
    std::cout << "[ property ] " << played << " orders of " << length << " events, " << checks << " checks, "
              << spent.elapsed() << " ms" << std::endl;
}
