#pragma once

#include "embedding/BinaryMessenger.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>

class QWidget;

namespace embed {

// What one plug-in gets from the host: the host side of the messenger and the view the App
// draws into.
class PluginRegistrar {
public:
    PluginRegistrar(QString pluginName, BinaryMessenger &messenger, QWidget *view)
        : _pluginName(std::move(pluginName)), _messenger(&messenger), _view(view) {}

    const QString &pluginName() const { return _pluginName; }
    BinaryMessenger &messenger() const { return *_messenger; }
    QWidget *view() const { return _view; }

private:
    QString _pluginName;
    BinaryMessenger *_messenger;
    QWidget *_view;
};

// Hands out one registrar per plug-in name and remembers in which order plug-ins asked.
class PluginRegistry {
public:
    PluginRegistry(BinaryMessenger &messenger, QWidget *view) : _messenger(&messenger), _view(view) {}
    virtual ~PluginRegistry() = default;

    // The registrar of the named plug-in; the same one on every call for that name.
    PluginRegistrar &registrarForPlugin(const QString &pluginName);
    // Plug-in names in the order of their first registrarForPlugin().
    const QStringList &registrationOrder() const { return _order; }

private:
    BinaryMessenger *_messenger;
    QWidget *_view;
    std::map<QString, std::unique_ptr<PluginRegistrar>> _registrars;
    QStringList _order;
};

} // namespace embed
