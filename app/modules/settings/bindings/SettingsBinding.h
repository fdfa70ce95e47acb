#pragma once

// Registers the settings tab's controller, made the first time the tab is shown.
struct SettingsBinding {
    static void dependencies();
};
