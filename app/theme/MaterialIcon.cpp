/*
 * Maps the toolkit code points that pages name onto glyphs of the "Material Icons" font and turns
 * them into text, labels, pixmaps and icons. Each public method starts from a lookup in kIcons.
 * glyph() yields the text, spokenName() the accessible name, and known() only checks that a glyph
 * exists. set() brings the glyph, font, fixed size and accessible name together on a label.
 * pixmap() paints the same glyph, and icon() wraps that pixmap. A code point missing from the
 * table gives an empty string everywhere, so its label or pixmap shows nothing.
 */
#include "theme/MaterialIcon.h"

#include <QLabel>
#include <QPainter>

namespace {

// From the icon table: the toolkit code point the pages name, and the glyph of the "Material
// Icons" font that draws it. The dashboard's loading, avatar and link-tile icons are added by
// name; 0xe302 (the support tile) is drawn with the font's headset_mic.
// Each with the word assistive technology reads for it: a glyph of the icon font means nothing
// to a screen reader.
struct IconEntry {
    // The code point the pages pass in; this is the search key.
    char32_t toolkit;
    // The code point inside the icon font. Different keys may share one glyph: router and
    // router_outlined both draw 0xe328.
    char32_t glyph;
    const char *name;
    const char *spoken;
};
// Searched in order and the first match wins. No entry has a glyph of 0, so glyphOf() can use 0 to
// mean "not in the table".
constexpr IconEntry kIcons[] = {
    {0xe03a, 0xe192, "access_time", "时间"},
    {0xe041, 0xe850, "account_balance_wallet", "钱包"},
    {0xe080, 0xf184, "alt_route", "代理链"},
    {0xe092, 0xe5c4, "arrow_back", "返回"},
    {0xe097, 0xe5db, "arrow_downward", "下载"},
    {0xe09c, 0xe5e1, "arrow_forward_ios", "前往"},
    {0xe0a0, 0xe5d8, "arrow_upward", "上传"},
    {0xe159, 0xe86c, "check_circle", "正常"},
    {0xe163, 0xef4a, "circle", "圆点"},
    {0xe168, 0xe14c, "clear", "清除"},
    {0xe169, 0xe0b8, "clear_all", "全部清除"},
    {0xe16a, 0xe5cd, "close", "关闭"},
    {0xe173, 0xe2c1, "cloud_off", "无网络"},
    {0xe190, 0xe14d, "content_copy", "复制"},
    {0xe201, 0xf090, "download", "总下载"},
    {0xe237, 0xe000, "error", "错误"},
    {0xe238, 0xe001, "error_outline", "错误"},
    {0xe2a4, 0xe2c8, "folder_open", "文件夹"},
    {0xe302, 0xe311, "headset_mic", "客服"},
    {0xe30b, 0xe8fd, "help_outline", "帮助"},
    {0xe318, 0xe88a, "home", "首页"},
    {0xe325, 0xe88b, "hourglass_empty", "等待"},
    {0xe33c, 0xe88e, "info", "信息"},
    {0xe33d, 0xe88f, "info_outline", "信息"},
    {0xe36c, 0xe895, "launch", "打开"},
    {0xe380, 0xe157, "link", "链接"},
    {0xe3b1, 0xe899, "lock_outline", "密码"},
    {0xe424, 0xe640, "network_check", "测速"},
    {0xe491, 0xe7fd, "person", "头像"},
    {0xe497, 0xe7ff, "person_outline", "用户"},
    {0xe4e3, 0xe8ac, "power_settings_new", "电源"},
    {0xe4f0, 0xe80b, "public", "网络"},
    {0xe514, 0xe5d5, "refresh", "刷新"},
    {0xe531, 0xf053, "restart_alt", "重置"},
    {0xe542, 0xe328, "router", "节点"},
    {0xe547, 0xf1c2, "rule", "规则"},
    {0xe57f, 0xe8b8, "settings", "设置"},
    {0xe593, 0xe80d, "share", "分享"},
    {0xe5e0, 0xe9e4, "speed", "速度"},
    {0xe62f, 0xe627, "sync", "同步"},
    {0xe636, 0xe62a, "system_update", "更新"},
    {0xe696, 0xe9fc, "upload_file", "总上传"},
    {0xe6bd, 0xe8f4, "visibility", "显示"},
    {0xe6be, 0xe8f5, "visibility_off", "隐藏"},
    {0xe6c8, 0xe62f, "vpn_lock", "加密"},
    {0xf325, 0xe328, "router_outlined", "节点"},
    {0xf00c6, 0xe80b, "public_rounded", "网络"},
    {0xf062c, 0xeb2f, "lan_outlined", "连接"},
};

// Linear scan over the whole table. Returns null for an unknown code point.
const IconEntry *entryOf(char32_t codePoint) {
    for (const IconEntry &icon : kIcons) {
        if (icon.toolkit == codePoint)
            return &icon;
    }
    return nullptr;
}

// Example: 0xe514 (refresh) gives 0xe5d5, and 0x1234 gives 0.
char32_t glyphOf(char32_t codePoint) {
    const auto *entry = entryOf(codePoint);
    return entry ? entry->glyph : 0;
}

} // namespace

// Builds one UCS-4 character, so font glyphs above 0xFFFF would also become a proper surrogate
// pair.
QString MaterialIcon::glyph(char32_t codePoint) {
    const char32_t glyph = glyphOf(codePoint);
    return glyph ? QString::fromUcs4(&glyph, 1) : QString();
}

QString MaterialIcon::spokenName(char32_t codePoint) {
    const auto *entry = entryOf(codePoint);
    return entry ? QString::fromUtf8(entry->spoken) : QString();
}

// True exactly when glyph() would return non-empty text.
bool MaterialIcon::known(char32_t codePoint) {
    return glyphOf(codePoint) != 0;
}

QFont MaterialIcon::font(int pixelSize) {
    QFont font(QStringLiteral("Material Icons"));
    font.setPixelSize(pixelSize);
    // Stops Qt from drawing the glyph with a fallback font that happens to contain that code
    // point.
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

QLabel *MaterialIcon::label(char32_t codePoint, int size, const QColor &color, QWidget *parent) {
    auto *label = new QLabel(parent);
    set(label, codePoint, size, color);
    return label;
}

void MaterialIcon::set(QLabel *label, char32_t codePoint, int size, const QColor &color) {
    label->setText(glyph(codePoint));
    label->setFont(font(size));
    // A fixed square, so an empty glyph still keeps the icon's place in a layout.
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    // Keeps the toolkit code point on the label so it can be read back later.
    label->setProperty("iconCodePoint", static_cast<uint>(codePoint));
    label->setAccessibleName(spokenName(codePoint));
    // The label's own style sheet: the application's one sets the text font on every widget.
    label->setStyleSheet(QStringLiteral("color: rgba(%1, %2, %3, %4); background: transparent;"
                                        " font-family: \"Material Icons\"; font-size: %5px;")
                             .arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alpha()).arg(size));
}

QPixmap MaterialIcon::pixmap(char32_t codePoint, int size, const QColor &color) {
    QPixmap pixmap(size, size);
    // With a ratio of 1, size is measured in device pixels; on a high-density screen the pixmap is
    // scaled up instead of drawn sharper.
    pixmap.setDevicePixelRatio(1);
    // The pixmap's contents start out undefined, so it must be cleared before the glyph is painted
    // on it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font(size));
    painter.setPen(color);
    // An unknown code point draws an empty string, which leaves a fully transparent square.
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, glyph(codePoint));
    return pixmap;
}

QIcon MaterialIcon::icon(char32_t codePoint, int size, const QColor &color) {
    return QIcon(pixmap(codePoint, size, color));
}
