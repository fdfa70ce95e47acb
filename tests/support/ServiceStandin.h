#pragma once

#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

// The service stand-in (tools/service-standin) as a child process for one test: its instances
// listen on ephemeral loopback ports; commands go to its standard input and are answered
// synchronously. The process ends with the object.
class ServiceStandin {
public:
    using Json = nlohmann::ordered_json;

    // The kinds of the client's built-in servers, in their order.
    static QStringList builtInKinds();

    explicit ServiceStandin(QStringList kinds = builtInKinds(), QStringList extraArgs = {});
    ~ServiceStandin();

    bool isRunning() const { return !_urls.isEmpty(); }
    QStringList urls() const { return _urls; }
    QString url(int instance) const { return _urls.value(instance); }
    // The authority that signed the trusted instances' certificates.
    QList<QSslCertificate> authority() const { return _authority; }

    Json command(const Json &cmd);
    void fault(int instance, const QString &path, const QString &kind, std::optional<QString> msg = std::nullopt);
    void script(int instance, const QString &path, int status, const QString &body);
    // The path's usual answer, one byte every intervalMs.
    void trickle(int instance, const QString &path, qint64 intervalMs);
    // size bytes of spaces before the path's usual answer, sent in chunks without a length.
    void huge(int instance, const QString &path, qint64 size);
    // Headers announcing size bytes, and no body until the fault changes.
    void hugeLength(int instance, const QString &path, qint64 size);
    // Body bytes that trickled and huge answers have handed to the network so far.
    qint64 bodyBytesSent();
    void down(int instance);
    void up(int instance);
    void addUser(const QString &email, const QString &password, const QString &name = {});
    void expireTokens();
    void setRecord(const QString &record, const Json &value);
    // Every request so far, oldest first: {"instance", "method", "path", "query", "headers", "body"}.
    Json requests(bool clear = false);
    // The requests for one path, in order.
    Json requestsTo(const QString &path);

private:
    QByteArray readLine();

    QProcess _process;
    QStringList _urls;
    QList<QSslCertificate> _authority;
};
