#pragma once

#include "models/ClashConfig.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <string>

// Writes the core configuration as the YAML profile in the core's "profiles" directory, so the
// profile on disk always mirrors the configuration last loaded into the core.
class ConfigGenerator {
public:
    static ConfigGenerator &getInstance();

    // Writes config as fileName (e.g. "tarnel.yaml"), replacing the whole file atomically with
    // mode 0600 (it holds every node's credentials), and completes with the file's full path.
    // Logs and rethrows std::runtime_error when the directory or the file cannot be written.
    QCoro::Task<QString> generateConfig(clash::ClashConfig config, QString fileName);
    // The same for a configuration already in its JSON form, which the caller keeps alive until
    // the write completes: the profile is written without a copy of the configuration.
    QCoro::Task<QString> writeProfile(const clash::Json &config, QString fileName);

    // The profile text of a configuration map: block-style YAML in the map's key order, every
    // string double-quoted (escaped where a YAML reader would refuse, fold or replace a
    // character), empty lists and maps as [] and {}, ending with a line feed.
    // Throws std::runtime_error for a value that has no YAML form.
    static std::string toYaml(const clash::Json &config);

    // Where generateConfig writes: "mihomo/profiles" in the data directory, or a fall-back
    // (logged) while the paths are not initialised.
    QString profileDirectory() const;

private:
    ConfigGenerator() = default;
};
