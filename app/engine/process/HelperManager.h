#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Installs the core executable from the app's assets onto the core path at every start: nothing
// when the shipped core is already there with the rights TUN mode gave it; a plain atomic write
// as the user into a folder of the user's; or, where a root step has taken the folder or the
// core, that root step again, with the administrator password once sudo has accepted it.
class HelperManager {
public:
    static HelperManager &getInstance();

    // True when the core path now holds the asset's executable. Never throws.
    QCoro::Task<bool> copyHelperFromAssets(QString targetDir, std::optional<QString> password = std::nullopt);

private:
    HelperManager() = default;
};
