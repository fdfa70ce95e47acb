#pragma once

#include "embedding/BinaryMessenger.h"

#include <QObject>

#include <map>
#include <memory>

namespace embed {

// The two-sided messenger of one host and one App in the same process. Every delivery and
// every reply is queued to the next turn of the event loop, as between a real engine and its
// host, so no handler runs on its sender's stack. A message on a channel that the receiving
// side does not handle is answered with an empty reply. Destroying the link drops whatever is
// still queued.
class MessengerLink {
public:
    MessengerLink();
    ~MessengerLink();
    MessengerLink(const MessengerLink &) = delete;
    MessengerLink &operator=(const MessengerLink &) = delete;

    BinaryMessenger &hostSide();
    BinaryMessenger &appSide();

private:
    class Side;
    std::unique_ptr<QObject> _context;
    std::unique_ptr<Side> _host;
    std::unique_ptr<Side> _app;
};

} // namespace embed
