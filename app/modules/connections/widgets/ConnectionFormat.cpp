/*
 * Turns a connection record, a JSON object, into the texts and chip colour its card shows. Each
 * reader checks the input is an object and that keys and types exist before reading, falling back
 * to an empty string, zero or nothing. Metadata fields go through metadataText and metadataPort,
 * which apply text's rules to the nested "metadata" object. parseStart and bytesText handle the
 * two values that need real parsing: the start time and the byte counts.
 */
#include "modules/connections/widgets/ConnectionFormat.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>

std::optional<QDateTime> ConnectionFormat::parseStart(const QString &text) {
    // Groups 1–3 hold the date, 4–6 the time, 7 the fraction, 8 a Z, and 9–11 the offset's sign,
    // hours and minutes. The time and seconds are optional, and absent groups read as 0.
    static const QRegularExpression iso(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?\s*(?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?$)"));
    const QRegularExpressionMatch m = iso.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QString fraction = m.captured(7);
    // The fraction is padded and cut to three digits: "5" gives 500 and "123456789" gives 123.
    const int ms = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    // QDate and QTime reject values such as month 13 or hour 25, so a text that matches the
    // pattern can still fail here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    if (!m.captured(8).isEmpty())
        return QDateTime(date, time, Qt::UTC);
    if (!m.captured(9).isEmpty()) {
        const int hours = m.captured(10).toInt();
        const int minutes = m.captured(11).toInt();
        // Offset limits are checked here; for example, "+05:30" gives sign 1 and 19800 seconds.
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        const int sign = m.captured(9) == QLatin1String("-") ? -1 : 1;
        return QDateTime(date, time, Qt::OffsetFromUTC, sign * (hours * 3600 + minutes * 60));
    }
    return QDateTime(date, time);
}

QString ConnectionFormat::startTimeText(const QString &text) {
    if (text.isEmpty())
        return {};
    const std::optional<QDateTime> start = parseStart(text);
    if (!start)
        return text;
    // Local times are shown as written, while UTC and offset instants are converted first; for
    // example, 12:00Z shows 20:00:00 in a UTC+8 zone.
    const QDateTime shown = start->timeSpec() == Qt::LocalTime ? *start : start->toLocalTime();
    return shown.time().toString(QStringLiteral("HH:mm:ss"));
}

QString ConnectionFormat::bytesText(const Json *value) {
    qint64 count = 0;
    // Unsigned values above the qint64 range are clamped to its maximum rather than wrapped.
    if (value && (value->is_number_integer()))
        count = value->is_number_unsigned() ? qint64(std::min<quint64>(value->get<quint64>(), quint64(INT64_MAX)))
                                            : value->get<qint64>();
    else if (value && value->is_string())
        count = QString::fromStdString(value->get<std::string>()).toLongLong(); // 0 when unparsable
    // Thresholds are binary: 1023 gives "1023 B", 1536 gives "1.5 KB" and 3145728 gives "3.0 MB".
    // Anything larger stays in MB.
    if (count < 1024)
        return QString::number(count) + QStringLiteral(" B");
    if (count < 1048576)
        return QString::number(double(count) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(count) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

QString ConnectionFormat::text(const Json &record, const char *key) {
    if (!record.is_object())
        return {};
    const auto found = record.find(key);
    // Only string values count; a number or null under the key gives an empty string.
    if (found == record.end() || !found->is_string())
        return {};
    return QString::fromStdString(found->get<std::string>());
}

QString ConnectionFormat::metadataText(const Json &record, const char *key) {
    if (!record.is_object())
        return {};
    const auto metadata = record.find("metadata");
    if (metadata == record.end() || !metadata->is_object())
        return {};
    return text(*metadata, key);
}

qint64 ConnectionFormat::metadataPort(const Json &record, const char *key) {
    if (!record.is_object())
        return 0;
    const auto metadata = record.find("metadata");
    if (metadata == record.end() || !metadata->is_object())
        return 0;
    const auto port = metadata->find(key);
    if (port == metadata->end())
        return 0;
    // Integers and decimal strings count: "443" gives 443, and an unparsable string gives 0.
    if (port->is_number_integer())
        return port->get<qint64>();
    if (port->is_string())
        return QString::fromStdString(port->get<std::string>()).toLongLong();
    return 0;
}

QString ConnectionFormat::title(const Json &record) {
    const QString host = metadataText(record, "host");
    // Falls back to destinationIP only when host is missing, empty or not a string.
    return host.isEmpty() ? metadataText(record, "destinationIP") : host;
}

QString ConnectionFormat::typeChipText(const Json &record) {
    const QString type = metadataText(record, "type");
    return type.isEmpty() ? QStringLiteral("UNKNOWN") : type.toUpper();
}

QColor ConnectionFormat::typeChipColor(const QString &type) {
    // Matching ignores case, and unknown or empty types get grey.
    const QString kind = type.toLower();
    if (kind == QLatin1String("http"))
        return QColor(0x21, 0x96, 0xF3);
    if (kind == QLatin1String("https"))
        return QColor(0x4C, 0xAF, 0x50);
    if (kind == QLatin1String("tcp"))
        return QColor(0xFF, 0x98, 0x00);
    if (kind == QLatin1String("udp"))
        return QColor(0x9C, 0x27, 0xB0);
    if (kind == QLatin1String("socks5"))
        return QColor(0x00, 0x96, 0x88);
    return QColor(0x9E, 0x9E, 0x9E);
}

QString ConnectionFormat::sourceAddress(const Json &record) {
    // The port is always appended, so a record without metadata reads ":0".
    return metadataText(record, "sourceIP") + QLatin1Char(':') + QString::number(metadataPort(record, "sourcePort"));
}

QString ConnectionFormat::destinationAddress(const Json &record) {
    return metadataText(record, "destinationIP") + QLatin1Char(':') +
           QString::number(metadataPort(record, "destinationPort"));
}

QString ConnectionFormat::processName(const Json &record) {
    const QString path = metadataText(record, "processPath");
    if (path.isEmpty())
        return {};
    // section with -1 keeps the text after the last '/', or the whole path when it has none.
    return path.section(QLatin1Char('/'), -1);
}

QString ConnectionFormat::chainText(const Json &record) {
    if (!record.is_object())
        return {};
    const auto chains = record.find("chains");
    if (chains == record.end() || !chains->is_array())
        return {};
    QStringList names;
    // Non-string entries are written as their JSON text, so none are skipped. An empty array gives
    // an empty string.
    for (const Json &name : *chains)
        names << (name.is_string() ? QString::fromStdString(name.get<std::string>())
                                   : QString::fromStdString(name.dump()));
    return names.join(QStringLiteral(" → "));
}

QString ConnectionFormat::ruleText(const Json &record) {
    const QString rule = text(record, "rule");
    if (rule.isEmpty())
        return {};
    const QString payload = text(record, "rulePayload");
    // For example, rule "DOMAIN" with payload "example.com" gives "DOMAIN (example.com)".
    return payload.isEmpty() ? rule : rule + QStringLiteral(" (") + payload + QLatin1Char(')');
}

std::optional<QString> ConnectionFormat::trafficText(const Json &record) {
    if (!record.is_object() || !record.contains("upload") || !record.contains("download"))
        return std::nullopt;
    // Both keys were checked above, so const operator[] reads existing values. bytesText then
    // renders each one, showing mistyped ones as "0 B".
    const Json &upload = record["upload"];
    const Json &download = record["download"];
    return bytesText(&upload) + QStringLiteral(" / ") + bytesText(&download);
}
