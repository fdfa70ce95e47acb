/*
 * Creates a plug-in's registrar on its first request and records that plug-in's name in the
 * registration order.
 */
#include "embedding/PluginRegistry.h"

namespace embed {

PluginRegistrar &PluginRegistry::registrarForPlugin(const QString &pluginName) {
    auto &slot = _registrars[pluginName];
    if (!slot) {
        slot = std::make_unique<PluginRegistrar>(pluginName, *_messenger, _view);
        _order << pluginName;
    }
    return *slot;
}

} // namespace embed
