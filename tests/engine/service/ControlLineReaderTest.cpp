#include "engine/service/ControlLineReader.h"

#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

struct FramingCase {
    const char *name;
    std::vector<std::string> chunks;
    std::vector<std::string> objects; // dumped, in order
    // objects completed before the last chunk arrived
    std::size_t beforeLastChunk;
};

class ControlLineReaderFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ControlLineReaderFramingTest, FramesObjects) {
    const FramingCase &c = GetParam();
    ControlLineReader reader(1024);
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        if (i + 1 == c.chunks.size()) {
            EXPECT_EQ(seen.size(), c.beforeLastChunk);
        }
        EXPECT_TRUE(reader.feed(QByteArrayView(c.chunks[i].data(), qsizetype(c.chunks[i].size())),
                                [&](const ControlLineReader::Line &line) {
                                    seen.push_back(nlohmann::ordered_json::parse(line.bytes.toStdString()).dump());
                                }));
    }
    EXPECT_EQ(seen, c.objects);
}

const std::string kHan = "\xE6\xB5\x8B"; // one character, three bytes

INSTANTIATE_TEST_SUITE_P(
    Chunks, ControlLineReaderFramingTest,
    ::testing::Values(
        FramingCase{"OneLine", {"{\"a\":1}\n"}, {"{\"a\":1}"}, 0},
        FramingCase{"TwoObjectsOneWrite", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, 0},
        FramingCase{"SplitObject", {"{\"a\":", "1}\n"}, {"{\"a\":1}"}, 0},
        FramingCase{"NoTrailingLineFeed", {"{\"a\":1}", "\n{\"b\":2}"}, {"{\"a\":1}", "{\"b\":2}"}, 1},
        FramingCase{"SplitInsideCharacter",
                    {"{\"s\":\"" + kHan.substr(0, 1), kHan.substr(1) + "\"}\n"},
                    {"{\"s\":\"" + kHan + "\"}"},
                    0},
        FramingCase{"BracesInsideStrings", {"{\"s\":\"}{\\\"\"", ",\"t\":\"]\"}\n"}, {"{\"s\":\"}{\\\"\",\"t\":\"]\"}"}, 0},
        FramingCase{"BlankAndBadLinesDropped", {"\n  \n[1]\nnot json\n{\"a\":1}\n"}, {"{\"a\":1}"}, 0},
        FramingCase{"BadTailDoesNotBlockNextLine", {"{\"a\":1}}", "\n{\"b\":2}\n"}, {"{\"b\":2}"}, 0},
        FramingCase{"MalformedUtf8Repaired", {"{\"s\":\"\xFF\"}\n"}, {"{\"s\":\"\xEF\xBF\xBD\"}"}, 0},
        FramingCase{"IntegerBeyond64Bits", {"{\"n\":123456789012345678901234567890}\n"}, {"{\"n\":1.2345678901234568e+29}"}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A line holding an integer beyond 64 bits is read a second time; that reading must refuse what
// the first one would have.
struct WideNumberCase {
    const char *name;
    std::string line;
    bool accepted;
};

void PrintTo(const WideNumberCase &c, std::ostream *out) {
    *out << c.name;
}

std::string wideNumberNested(std::size_t depth) {
    return R"({"n":23450000000000000594,"a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

class ControlLineReaderWideNumberTest : public ::testing::TestWithParam<WideNumberCase> {};

TEST_P(ControlLineReaderWideNumberTest, IsReadWithinTheSameLimitsAsAnyLine) {
    ControlLineReader reader(1024);
    std::vector<std::string> seen;
    const std::string chunk = GetParam().line + "\n";
    EXPECT_TRUE(reader.feed(QByteArrayView(chunk.data(), qsizetype(chunk.size())), [&](const ControlLineReader::Line &line) {
        seen.push_back(line.bytes.toStdString());
    }));
    ASSERT_EQ(seen.size(), GetParam().accepted ? 1u : 0u);
    if (GetParam().accepted) {
        EXPECT_EQ(seen[0].find("23450000000000000594"), std::string::npos);
        EXPECT_EQ(seen[0].size(), seen[0].find("]}") + 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ControlLineReaderWideNumberTest,
    ::testing::Values(WideNumberCase{"AsDeepAsAnyLine", wideNumberNested(1024), true},
                      WideNumberCase{"OneLevelDeeper", wideNumberNested(1025), false},
                      // Written back level by level, this overflowed the stack.
                      WideNumberCase{"FarDeeper", wideNumberNested(20000), false},
                      WideNumberCase{"TextAfterNul", std::string(R"({"":23450000000000000594})") + '\0' + "}", false}),
    [](const auto &info) { return std::string(info.param.name); });

// The row above that is far deeper than any line may be, read on a thread whose stack is known
// and small: 20 000 levels fit the main thread's stack even when the second reading is not bounded,
// so only a stack this size shows that the bound is what keeps the reader alive.
TEST(ControlLineReaderTest, AWideNumberLineTooDeepForASmallStackIsRefusedWithoutWritingItBack) {
    const std::string chunk = wideNumberNested(100000) + "\n";
    bool fed = false;
    int objects = -1;
    std::unique_ptr<QThread> reading(QThread::create([&] {
        ControlLineReader reader(1024);
        objects = 0;
        fed = reader.feed(QByteArrayView(chunk.data(), qsizetype(chunk.size())),
                          [&](const ControlLineReader::Line &) { ++objects; });
    }));
    reading->setStackSize(256 * 1024);
    reading->start();
    ASSERT_TRUE(reading->wait(QDeadlineTimer(60000)));
    EXPECT_TRUE(fed);
    EXPECT_EQ(objects, 0);
}

// A line of many whole values that never becomes one object, as the socket hands it over in
// reads of 4 KiB: each byte reaches the parser a bounded number of times, not once per read.
struct LongTailCase {
    const char *name;
    std::string value;  // repeated to make the line
    std::string between;
};

void PrintTo(const LongTailCase &c, std::ostream *out) {
    *out << c.name;
}

class ControlLineReaderLongTailTest : public ::testing::TestWithParam<LongTailCase> {};

TEST_P(ControlLineReaderLongTailTest, IsParsedInTimeLinearInItsLength) {
    std::string line;
    while (line.size() < 256 * 1024)
        line += GetParam().value + GetParam().between;
    ControlLineReader reader(1024 * 1024);
    int objects = 0;
    const auto count = [&](const ControlLineReader::Line &) { ++objects; };
    constexpr std::size_t kRead = 4096;
    for (std::size_t at = 0; at < line.size(); at += kRead)
        ASSERT_TRUE(reader.feed(QByteArrayView(line.data() + at, qsizetype(std::min(kRead, line.size() - at))), count));
    EXPECT_LE(reader.bytesParsed(), qint64(2 * kRead));
    // The line feed ends the line: read once whole, refused, and the next line is read.
    EXPECT_TRUE(reader.feed("\n{\"a\":1}\n", count));
    EXPECT_LE(reader.bytesParsed(), qint64(line.size() + 2 * kRead));
    EXPECT_EQ(objects, 1);
    EXPECT_EQ(reader.buffered(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ControlLineReaderLongTailTest,
    ::testing::Values(LongTailCase{"ObjectsBackToBack", R"({"a":1})", ""},
                      LongTailCase{"ListsBetweenSpaces", "[1,2]", " "},
                      LongTailCase{"ObjectsAndStrayClosers", R"({"s":"}"})", "]"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ControlLineReaderTest, LineBeyondTheLimitIsReportedAndResetClears) {
    ControlLineReader reader(16);
    int objects = 0;
    const auto count = [&](const ControlLineReader::Line &) { ++objects; };
    EXPECT_TRUE(reader.feed("{\"a\":\"0123456", count));
    EXPECT_FALSE(reader.feed("789abcdef", count));
    reader.reset();
    EXPECT_EQ(reader.buffered(), 0);
    EXPECT_TRUE(reader.feed("{\"a\":1}\n", count));
    EXPECT_EQ(objects, 1);
}

} // namespace
