#pragma once

// The client's main road as a user walks it, through the UI driver: shared by the end-to-end
// suite, the benchmarks and the demo walk-through. Each step answers false and says in *problem
// what the window showed instead.

#include "DriverClient.h"

#include <functional>
#include <string>

namespace MainRoad {

inline constexpr char kAccount[] = "demo@ruvena.test";
inline constexpr char kPassword[] = "demo-password";

// From the welcome page to the home page, as the demo account.
bool signIn(DriverClient &driver, std::string *problem);
// From the dashboard to the node list, pick the node, back on the dashboard; atTheList runs
// while the list shows (a screenshot).
bool pickNode(DriverClient &driver, const std::string &node, std::string *problem,
              const std::function<void()> &atTheList = nullptr);
// The power button, until the dashboard says the proxy service runs.
bool switchOn(DriverClient &driver, std::string *problem);
// The power button again, until it offers to switch on.
bool switchOff(DriverClient &driver, std::string *problem);

} // namespace MainRoad
