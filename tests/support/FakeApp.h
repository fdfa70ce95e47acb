#pragma once

#include "support/ChannelPeer.h"

// The App's side of the embedding for tests of the host's plug-ins: the host registers its
// plug-ins on hostSide(); the fake records what they send the App and calls them as the App would.
class FakeApp : public ChannelPeer {
public:
    FakeApp() : ChannelPeer(Side::app) {}
    embed::BinaryMessenger &hostSide() { return otherSide(); }
};
