#include "desktop/WebLink.h"

#include <QDesktopServices>

namespace WebLink {

std::optional<QUrl> parse(const QString &link) {
    // Read tolerantly: the service writes links as people type them ("…/Ruvena 2.2.4.dmg",
    // "?token={…}"), and Qt percent-encodes what has to be; the checks below stay strict.
    const QUrl url(link.trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    // An empty user-info ("http://@evil.example/", "http://:@evil.example/") still hides the
    // host behind an "@"; the authority is read as written, before Qt drops what is empty.
    if (!url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')))
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    return url;
}

bool open(const QString &link) {
    const auto url = parse(link);
    return url && QDesktopServices::openUrl(*url);
}

} // namespace WebLink
