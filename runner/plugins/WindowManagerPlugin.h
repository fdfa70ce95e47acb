#pragma once

#include "embedding/MethodChannel.h"
#include "embedding/PluginRegistry.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

// The host's end of channel "window_manager" (the App's front-end lists the methods): drives the
// window that holds the registrar's view and tells the App what happens to it ("onEvent").
class WindowManagerPlugin : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kChannel = "window_manager";

    // The plug-in lives as long as the registrar's view and drives that view's window.
    static void registerWithRegistrar(embed::PluginRegistrar &registrar);

    WindowManagerPlugin(embed::BinaryMessenger &messenger, QWidget *window, QObject *parent = nullptr);
    ~WindowManagerPlugin() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void handle(const embed::MethodCall &call, embed::MethodResult &result);
    void sendEvent(const char *eventName);
    void setSkipTaskbar(bool skip);
    void center();

    std::unique_ptr<embed::MethodChannel> _channel;
    QPointer<QWidget> _window;
};
