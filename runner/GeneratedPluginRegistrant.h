#pragma once

#include "embedding/PluginRegistry.h"

// Registers the host's plug-ins with the registry, in their fixed order. Call it right after the
// App has started and before the event loop turns, so the App's first queued calls find handlers.
void registerGeneratedPlugins(embed::PluginRegistry &registry);
