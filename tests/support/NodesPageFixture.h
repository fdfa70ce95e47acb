#pragma once

#include "support/CorePageFixture.h"
#include "support/ServiceStandin.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class DashboardController;
class NodeCard;
class NodesController;
class NodesView;

// A node as the service sends it.
nlohmann::ordered_json nodeJson(std::optional<int> id, const char *name, const char *type = "v2ray", int vless = 1,
                                const char *leables = "");

// The nodes page on its route above a home page, with the service stand-in signed in, the
// stand-in core and the app-wide dashboard controller.
class NodesPageFixture : public CorePageFixture {
protected:
    static const QString kNodesPath;

    void SetUp() override;
    void TearDown() override;

    // The page opened from the dashboard, once its first load is over.
    void open(bool waitForLoad = true);

    // Runs real events and moves the virtual clock from timer to timer, at most three times as
    // fast as real time: the service's answers come in real time and must not run into a
    // receive time-out that virtual time reached first.
    bool drive(const std::function<bool()> &condition, int realMs = 8000);

    NodesView &view() const;
    static NodesController &controller();
    static DashboardController &dashboard();

    // The card of a row, scrolled into view.
    NodeCard *card(qsizetype row) const;
    // The names on the cards in view, top to bottom.
    std::vector<QString> cardNames() const;

    // The name in the preferences.
    QString savedName();
    void setFault(const QString &kind);
    // What the core was asked to switch: "group -> proxy" per changeProxy.
    std::vector<std::string> switches() const;

    ServiceStandin api;
};
