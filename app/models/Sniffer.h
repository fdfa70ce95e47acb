#pragma once

#include "models/ConfigJson.h"

namespace clash {

// The traffic sniffer section of the core configuration.
struct Sniffer {
    bool enable = true;
    // Protocol name ("HTTP", "TLS", "QUIC") → its options.
    Json sniff = Json::object();
    QStringList skipDomain;

    Json toJson() const;
};

} // namespace clash
