// A node card draws its face and a name's flag once and reuses them: what it reuses must be its
// own, for its size, its selection and its flag.

#include "modules/nodes/widgets/NodeCard.h"

#include "support/ShellFixture.h"
#include "theme/AppTheme.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

class NodeCardTest : public ShellFixture {
protected:
    // A card of this name and width on a white page, painted.
    QImage paint(const QString &name, int width, bool selected) {
        NodeModel node;
        node.id = 1;
        node.name = name;
        node.type = QStringLiteral("v2ray");
        QWidget page;
        page.setAutoFillBackground(true);
        QPalette palette = page.palette();
        palette.setColor(QPalette::Window, Qt::white);
        page.setPalette(palette);
        auto *card = new NodeCard(node, &page);
        card->setState(selected, std::nullopt, true);
        page.resize(width, card->sizeHint().height());
        card->setGeometry(page.rect());
        page.show();
        settle();
        return page.grab().toImage();
    }

    // The flag's place at the start of the name, the name's text beside it left out.
    static QImage flagArea(const QImage &card) {
        const int left = NodeCard::kShadowMargin + 12;
        const int width = int(QFontMetricsF(AppTheme::font(16)).horizontalAdvance(QString::fromUtf8("🇭🇰")));
        return card.copy(left, 0, width, card.height() / 2);
    }
    // Coloured pixels, as only the colour emoji font draws them.
    static int coloured(const QImage &area) {
        int count = 0;
        for (int x = 0; x < area.width(); ++x) {
            for (int y = 0; y < area.height(); ++y) {
                const QColor c = area.pixelColor(x, y);
                count += std::abs(c.red() - c.green()) > 60 || std::abs(c.green() - c.blue()) > 60;
            }
        }
        return count;
    }
};

// The selection's blue border follows the card's own right edge at each width, and an unselected
// card of a width a selected one was drawn at has none.
TEST_F(NodeCardTest, TheFaceFollowsTheCardsSizeAndSelection) {
    struct Row {
        int width;
        bool selected;
    };
    for (const Row row : {Row{420, true}, Row{300, true}, Row{300, false}, Row{420, false}}) {
        SCOPED_TRACE(testing::Message() << row.width << (row.selected ? " selected" : ""));
        const QImage card = paint(QStringLiteral("香港 01"), row.width, row.selected);
        const QColor edge = card.pixelColor(row.width - NodeCard::kShadowMargin - 1, card.height() / 2);
        if (row.selected)
            EXPECT_LT(edge.red(), 0xB0) << edge.name().toStdString();
        else
            EXPECT_GT(edge.red(), 0xF0) << edge.name().toStdString();
        // Past the face only the faint shadow: nothing of a wider face drawn before.
        EXPECT_GT(card.pixelColor(row.width - 1, card.height() / 2).red(), 0xE0);
    }
}

// Each flag is its own, in the plain and in the bold (selected) name.
TEST_F(NodeCardTest, EachNameShowsItsOwnFlag) {
    const QImage hongKong = paint(QStringLiteral("🇭🇰 香港 01"), 420, false);
    const QImage hongKongAgain = paint(QStringLiteral("🇭🇰 香港 02"), 420, false);
    const QImage japan = paint(QStringLiteral("🇯🇵 日本 01"), 420, false);
    const QImage japanSelected = paint(QStringLiteral("🇯🇵 日本 01"), 420, true);
    EXPECT_GT(coloured(flagArea(hongKong)), 20);
    EXPECT_GT(coloured(flagArea(japanSelected)), 20);
    EXPECT_EQ(flagArea(hongKong), flagArea(hongKongAgain));
    EXPECT_NE(flagArea(hongKong), flagArea(japan));
}

} // namespace
