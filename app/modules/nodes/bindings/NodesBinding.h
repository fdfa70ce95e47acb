#pragma once

// Registers the nodes page's controller for its route, made at its first use.
class NodesBinding {
public:
    static void dependencies();
};
