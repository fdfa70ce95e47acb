#pragma once

// Registers the welcome page's controller when "/welcome" opens.
class WelcomeBinding {
public:
    static void dependencies();
};
