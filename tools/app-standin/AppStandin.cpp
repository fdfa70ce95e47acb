#include "embedding/AppEntryPoint.h"
#include "embedding/MethodChannel.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace {

embed::MethodChannel *g_channel = nullptr;
int g_launches = 0;

} // namespace

extern "C" Q_DECL_EXPORT void ruvena_app_main(const embed::AppLaunch *launch) {
    ++g_launches;
    auto *label = new QLabel(QStringLiteral("app stand-in"), launch->rootView);
    label->setObjectName(QStringLiteral("appStandinLabel"));

    // "echo" answers its arguments; "launches" how often the entry point ran; "ping" calls the
    // host back on the same channel and answers what the host replied.
    g_channel = new embed::MethodChannel(*launch->messenger, QStringLiteral("app_standin"));
    g_channel->setMethodCallHandler([](const embed::MethodCall &call, embed::MethodResult result) {
        if (call.method == QStringLiteral("echo")) {
            result.success(call.arguments);
        } else if (call.method == QStringLiteral("launches")) {
            result.success(g_launches);
        } else if (call.method == QStringLiteral("ping")) {
            g_channel->invokeMethod(QStringLiteral("pong"), call.arguments,
                                    [result](const embed::MethodResponse &response) mutable {
                                        result.success(response.result);
                                    });
        } else {
            result.notImplemented();
        }
    });
}
