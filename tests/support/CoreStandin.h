#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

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
    // Every line the core received, in order.
    QList<QByteArray> transcript() const;
    QString transcriptPath() const { return _transcript; }

private:
    QString _dir;
    QString _transcript;
};
