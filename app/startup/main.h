#pragma once

#include <memory>

class AppInitializer;
class AppWindowListener;

// Set by the entry point before anything else uses them; the quit paths and the dashboard's
// binding read appInitializer.
extern std::shared_ptr<AppInitializer> appInitializer;
extern std::unique_ptr<AppWindowListener> appWindowListener;
