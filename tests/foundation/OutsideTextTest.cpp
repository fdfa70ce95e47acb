#include "foundation/OutsideText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr qsizetype kCut = OutsideText::kShownChars;
const QChar kEllipsis(0x2026);

TEST(OutsideText, ATextADialogCanShowStaysAsItCame) {
    for (const QString &text : {QString(), QStringLiteral("邮箱或者密码错误"), QString(kCut, QChar(u'字'))})
        EXPECT_EQ(OutsideText::shown(text), text) << text.size();
    const std::string utf8(kCut, 'a');
    EXPECT_EQ(OutsideText::shown(utf8), QString::fromStdString(utf8));
}

TEST(OutsideText, ALongerTextIsCutAndEndsInAnEllipsis) {
    const QString cut = OutsideText::shown(QString(kCut + 1, QChar(u'字')));
    EXPECT_EQ(cut, QString(kCut, QChar(u'字')) + kEllipsis);

    // Two million characters of UTF-8 (6 MB), as a refusal of the service once was.
    const std::string huge = [] {
        std::string text;
        for (int i = 0; i < 2'000'000; ++i)
            text += "拒";
        return text;
    }();
    EXPECT_EQ(OutsideText::shown(huge), QString(kCut, QChar(u'拒')) + kEllipsis);
}

TEST(OutsideText, ACharacterOfTwoCodeUnitsIsNeverSplit) {
    const QString emoji = QString::fromUtf8("😀");
    ASSERT_EQ(emoji.size(), 2);
    // The cut falls between the two halves of the last emoji: it goes whole.
    const QString text = QStringLiteral("a") + emoji.repeated(kCut);
    const QString cut = OutsideText::shown(text);
    EXPECT_EQ(cut, QStringLiteral("a") + emoji.repeated((kCut - 1) / 2) + kEllipsis);
    EXPECT_FALSE(cut.at(cut.size() - 2).isHighSurrogate());

    // The same through UTF-8, and bytes that are not UTF-8 are no reason to read further.
    EXPECT_EQ(OutsideText::shown(text.toStdString()), cut);
    const std::string broken = std::string(3 * kCut, '\xff');
    EXPECT_EQ(OutsideText::shown(broken).size(), kCut + 1);
}

} // namespace
