/*
 * Only absolute http or https links with a host are accepted after trimming, and only those reach
 * the desktop's URL handler.
 */
#include "utils/WebLink.h"

#include <QDesktopServices>

namespace WebLink {

std::optional<QUrl> parse(const QString &link) {
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    return url;
}

bool open(const QString &link) {
    const auto url = parse(link);
    // False both for a rejected link and when the system cannot open it.
    return url && QDesktopServices::openUrl(*url);
}

} // namespace WebLink
