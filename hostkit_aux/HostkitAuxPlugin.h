#pragma once

#include "embedding/MethodChannel.h"
#include "embedding/PluginRegistry.h"

#include <QObject>
#include <QString>

#include <memory>

#if defined(HOSTKIT_AUX_LIBRARY)
#define HOSTKIT_AUX_EXPORT Q_DECL_EXPORT
#else
#define HOSTKIT_AUX_EXPORT Q_DECL_IMPORT
#endif

// Answers questions about the machine on channel "hostkit_aux" (the App does not call it):
//   "getPlatformVersion"  no arguments  -> text, "macOS <version>" on a Mac, "Linux <distribution>" here
//   "isAdmin"             no arguments  -> bool: `groups` names the administrators' group
//   "isProcessRunning"    text: a name  -> bool: a process of the current user has exactly that name
//   "killProcess"         text: a name  -> null at once; `killall -u <user> <name>` runs detached
// A missing or non-text name, or one that killall would read as an option, is answered with the
// error "BAD_ARGS"; every other method, also one of these in other letter case, is not implemented.
class HOSTKIT_AUX_EXPORT HostkitAuxPlugin : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kChannel = "hostkit_aux";
    // How long "isAdmin" waits for `groups` to finish before it answers false.
    static constexpr int kGroupsTimeoutMs = 2000;

    // The programs the plug-in runs: the tool table's, which tests point at stand-ins.
    struct Tools {
        QString groups;
        QString killall;
    };
    static Tools &tools();

    // Opens the channel on the registrar's messenger; the plug-in lives as long as the registrar's view.
    static void registerWithRegistrar(embed::PluginRegistrar &registrar);

    explicit HostkitAuxPlugin(embed::BinaryMessenger &messenger, QObject *parent = nullptr);
    ~HostkitAuxPlugin() override;

private:
    void handle(const embed::MethodCall &call, embed::MethodResult &result);

    std::unique_ptr<embed::MethodChannel> _channel;
};
