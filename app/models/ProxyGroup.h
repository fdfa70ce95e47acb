#pragma once

#include "models/ConfigJson.h"

namespace clash {

// One proxy group: its members are proxy entries named by their "name".
struct ProxyGroup {
    QString name;
    QString type;
    QStringList proxies;

    Json toJson() const;
};

} // namespace clash
