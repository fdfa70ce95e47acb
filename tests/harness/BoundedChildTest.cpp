// A test run again in a bounded child must end whatever its child does: a child that hangs or
// grows without end is killed and said to have done so, not waited on or let run the machine out
// of memory, and a child that passes or fails is told apart from both.

#include "support/BoundedChild.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

struct ChildCase {
    const char *name;
    void (*act)();
    int deadlineMs;
    BoundedChildRun::Ending ending;
    friend void PrintTo(const ChildCase &c, std::ostream *os) { *os << c.name; }
};

constexpr qint64 kMostResidentBytes = qint64(512) * 1024 * 1024;
constexpr int kGenerousMs = 60000;

class BoundedChildTest : public ::testing::TestWithParam<ChildCase> {};

TEST_P(BoundedChildTest, EndsAsItsChildDid) {
    const ChildCase &c = GetParam();
    if (isBoundedChild()) {
        c.act();
        return;
    }
    const BoundedChildRun run = runThisTestInBoundedChild(c.deadlineMs, kMostResidentBytes);
    EXPECT_EQ(run.ending, c.ending) << run.describe().toStdString();
}

void grow() {
    std::vector<char *> kept;
    for (;;) {
        char *block = static_cast<char *>(std::malloc(16 * 1024 * 1024));
        std::memset(block, 1, 16 * 1024 * 1024);
        kept.push_back(block);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Children, BoundedChildTest,
    ::testing::Values(ChildCase{"Passes", [] {}, kGenerousMs, BoundedChildRun::Ending::passed},
                      ChildCase{"Fails", [] { ADD_FAILURE() << "as the row asks"; }, kGenerousMs,
                                BoundedChildRun::Ending::failed},
                      ChildCase{"Hangs", [] { ::pause(); }, 2000, BoundedChildRun::Ending::hung},
                      ChildCase{"Grows", grow, kGenerousMs, BoundedChildRun::Ending::grew},
                      ChildCase{"Crashes", [] { std::abort(); }, kGenerousMs, BoundedChildRun::Ending::crashed}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
