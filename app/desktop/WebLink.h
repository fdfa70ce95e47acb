#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// Links the service hands out (update downloads, the password-reset page) open in the browser
// only as web addresses: an http or https URL with a host and no user-info. Anything else -
// another scheme, a local file, a script, text that is no URL - is refused, so a tampered answer
// cannot make the client open a local program or file. A link with user-info is refused too:
// "http://good.example@evil.example/" reads as good.example and opens evil.example, and no link
// of the service carries a user name.
namespace WebLink {

// The link as a URL when it is a web address, else nothing.
std::optional<QUrl> parse(const QString &link);

// Hands a web address to the desktop's browser; false when the link is refused or the desktop
// could not open it.
bool open(const QString &link);

} // namespace WebLink
