#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <vector>

// The machine's network services as the networksetup stand-in keeps them (its state directory,
// see tools/macos-standins/networksetup), read and changed directly: what System Settings does
// to them, and what a test checks, without a run of the tool that the client could be counting.
class NetworksetupMachine {
public:
    struct Proxy {
        bool enabled = false;
        QString server;
        int port = 0;
        bool operator==(const Proxy &) const = default;
    };
    // The web, secure-web and SOCKS proxy, in this order.
    static constexpr int kKinds = 3;
    static const std::array<const char *, kKinds> kKindNames;
    // The options that read and set each kind, in the same order.
    static const std::array<const char *, kKinds> kGetOptions;
    static const std::array<const char *, kKinds> kSetOptions;
    static const std::array<const char *, kKinds> kStateOptions;
    // The list a service never set answers with.
    static const QStringList kDefaultBypass;

    struct Service {
        QString name;
        bool active = true;
        std::array<Proxy, kKinds> proxies{};
        // What -getproxybypassdomains lists (the default list when it was never set).
        QStringList bypass = kDefaultBypass;
        bool autoProxy = false;
        // The network device the service is on ("en0"); empty for one without, as a VPN.
        QString device{};
        bool operator==(const Service &) const = default;
    };

    explicit NetworksetupMachine(QString stateDir) : _dir(std::move(stateDir)) {}

    // A machine with exactly these services and settings, and no fault planted.
    void reset(const std::vector<Service> &services) const;
    // Every service, active or not, in the tool's order.
    std::vector<Service> read() const;
    // Writes every setting of the service (it must exist).
    void write(const Service &service) const;
    void setActive(const QString &name, bool active) const;
    void add(const Service &service) const;
    // The service and its settings are gone, as when the user deletes it.
    void remove(const QString &name) const;
    // The service has a new name, as when the user renames it in System Settings: its place in the
    // order, its settings, its device and its hardware port stay.
    void rename(const QString &name, const QString &newName) const;

    // Faults of the tool, each as its README describes: the next run of option on service fails
    // (exit 4); every run of option on service prints "** Error" with status 0; every run on the
    // service fails.
    void failOnce(const QString &option, const QString &service) const;
    void errorAtStatusZero(const QString &option, const QString &service) const;
    void failService(const QString &service) const;
    // No fault planted any more.
    void heal() const;

    static QString describe(const Service &service);

private:
    using Settings = QMap<QPair<QString, QString>, QString>;
    QString file(const QString &name) const;
    QStringList lines(const QString &name) const;
    void writeLines(const QString &name, const QStringList &lines) const;
    void appendLine(const QString &name, const QString &line) const;
    Settings settings() const;
    void writeSettings(const Settings &settings) const;
    static void put(Settings &settings, const Service &service);

    QString _dir;
};
