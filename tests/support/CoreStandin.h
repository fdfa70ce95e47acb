#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <vector>

// The stand-in core (tools/core-standin/): installs it at the core path and tells it how to
// behave. Its settings travel in environment variables that the client's children inherit.
class CoreStandin {
public:
    explicit CoreStandin(const QString &dir);
    ~CoreStandin();
    CoreStandin(const CoreStandin &) = delete;
    CoreStandin &operator=(const CoreStandin &) = delete;

    // The executable the build puts into the asset bundle.
    static QString builtExecutable();
    // Copies it onto the core path of PathManager (the paths must be initialised).
    static void installAtCorePath();

    void setScenario(const nlohmann::ordered_json &scenario);
    // The mixed port stays closed whatever the scenario (a core whose listener never came up), or
    // opens again as the scenario says; a core reads it when it starts.
    void keepMixedPortClosed(bool closed);
    // Every line the core received, in order.
    QList<QByteArray> transcript() const;
    QString transcriptPath() const { return _transcript; }

    struct Received {
        QString method;
        nlohmann::ordered_json data;
    };
    // Every line the core received, decoded; data that travelled as JSON text is decoded too.
    std::vector<Received> received() const;
    // The lines of one method, in order.
    std::vector<Received> received(const QString &method) const;
    // The method of every line, in order.
    QStringList methods() const;

private:
    void writeScenario();

    nlohmann::ordered_json _scenario = nlohmann::ordered_json::object();
    bool _mixedPortClosed = false;
    QString _dir;
    QString _transcript;
};
