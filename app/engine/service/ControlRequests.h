#pragma once

#include "engine/service/ClashServiceTimings.h"
#include "engine/service/ControlLineReader.h"
#include "foundation/Completer.h"
#include "models/ActionResult.h"
#include "models/ConnectionsSnapshot.h"
#include "models/ControlMessage.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>

class ControlSender;

// Each action as a request of its own id on the channel, and each line of the core matched to
// the request it answers. An identical request still waiting shares the first one's reply, the
// probes are held to one per rate-limit interval, a reply that does not come in time ends the
// request as a time-out, and a connections reply asked for as a snapshot is read straight from
// the received bytes.
class ControlRequests : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    struct Hooks {
        // Whether a core was started: before that only initClash and getIsInit go out.
        std::function<bool()> coreInitialized;
        // Starts connecting again, when a read the pages repeat finds no core.
        std::function<void()> reconnect;
        // Every object received that decodes as a result, replies included, in arrival order.
        std::function<void(ControlMessage message)> received;
    };

    ControlRequests(const ClashServiceTimings &timings, ControlSender &sender, Hooks hooks);

    // Sends one action and waits for its reply. Never throws: failures come back as a result whose
    // data is {"success": false, "error": text} (a getIsInit without reply: no data).
    // keepLastConnections >= 0 reads the reply as a connections snapshot, taken with takeSnapshot.
    QCoro::Task<ActionResult> invoke(ActionMethod method, std::optional<Json> data, std::optional<qint64> timeoutMs,
                                     int keepLastConnections = -1);
    // The snapshot read from the reply of that id, once.
    std::optional<ConnectionsSnapshot> takeSnapshot(const QString &id);
    // Matches one line of the core to its request and hands it on.
    void handleLine(const ControlLineReader::Line &line);
    // Forgets every request: none waits for its reply any more, and the rate limit starts afresh.
    void reset();

private:
    struct PendingAction {
        quint64 serial = 0;
        Completer<ActionResult> done;
    };

    QString _actionKey(ActionMethod method, const std::optional<Json> &data) const;

    const ClashServiceTimings &_timings;
    ControlSender &_sender;
    Hooks _hooks;

    std::map<QString, Completer<std::optional<ActionResult>>> _callbacks;
    // Requests whose reply is read as a snapshot: id -> records to keep; their snapshots by id.
    std::map<QString, int> _snapshotRequests;
    std::map<QString, ConnectionsSnapshot> _snapshots;
    std::map<QString, PendingAction> _pendingActions;
    quint64 _nextPendingSerial = 0;
    std::map<QString, qint64> _lastRequestTime;
};
