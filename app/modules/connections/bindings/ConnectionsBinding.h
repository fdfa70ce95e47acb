#pragma once

// Registers the connections page's controller, made at its first use.
class ConnectionsBinding {
public:
    static void dependencies();
};
