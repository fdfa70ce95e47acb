#pragma once

#include "embedding/BinaryMessenger.h"

class QWidget;

namespace embed {

// What the host hands the App when it starts it: the App's side of the messenger and the view
// the App builds its pages into. Both outlive the App's run.
struct AppLaunch {
    BinaryMessenger *messenger = nullptr;
    QWidget *rootView = nullptr;
};

// The App exports one function under this name with C linkage. It is called once on the UI
// thread with the event loop about to run; it must return promptly and do its long work in
// the loop.
inline constexpr char kAppEntryPointSymbol[] = "ruvena_app_main";
using AppEntryPoint = void (*)(const AppLaunch *launch);

} // namespace embed
