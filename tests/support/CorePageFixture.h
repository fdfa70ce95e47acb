#pragma once

#include "support/CoreStandin.h"
#include "support/ShellFixture.h"

#include <nlohmann/json.hpp>

#include <memory>

class ClashManager;
class ClashService;

// A page against the stand-in core as a real child process, in the shell on the virtual clock:
// the pages that show what the core holds (connections, nodes) run with it.
class CorePageFixture : public ShellFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    static ClashService &service();
    static ClashManager &manager();

    // Starts the core process with this scenario and, when listening, its listeners.
    void startCore(const nlohmann::ordered_json &scenario = nlohmann::ordered_json::object(), bool listening = true);

    std::unique_ptr<CoreStandin> core;
};
