#pragma once

#include "support/ChannelPeer.h"

// The host's side of the embedding for tests: attaches a fresh messenger pair to the App's
// plug-in front-ends, records every call the App makes on a served channel and answers it from
// a script, and sends calls to the App as the host's plug-ins would. Detaches on destruction.
class FakeHost : public ChannelPeer {
public:
    FakeHost();
    ~FakeHost() override;
};
