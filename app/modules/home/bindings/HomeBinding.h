#pragma once

// The bindings of "/home": its own controller and the app-wide dashboard controller. The tabs'
// own bindings run when the home view builds each tab.
class HomeBinding {
public:
    static void dependencies();
};
