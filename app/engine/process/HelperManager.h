#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Installs the core executable from the app's assets onto the core path at every start: a plain
// atomic write as the user, or, for a core that TUN mode made root's and with the administrator
// password, the root step that puts the shipped core there.
class HelperManager {
public:
    static HelperManager &getInstance();

    // True when the core path now holds the asset's executable. Never throws.
    QCoro::Task<bool> copyHelperFromAssets(QString targetDir, std::optional<QString> password = std::nullopt);

private:
    HelperManager() = default;
};
