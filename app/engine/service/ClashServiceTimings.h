#pragma once

#include <QtGlobal>

// Every bound and interval of the service, in milliseconds; tests shrink them.
struct ClashServiceTimings {
    qint64 bind = 5000;
    qint64 bindRetry = 3000;
    qint64 connectionWait = 2000;
    qint64 flush = 1000;
    qint64 reply = 10000;
    qint64 rateLimit = 1000;
    qint64 queueSpacing = 50;
    qint64 queueRepass = 100;
    qint64 preload = 10000;
    qint64 processStart = 10000;
    qint64 afterStart = 500;
    qint64 startProbe = 3000;
    qint64 initClash = 15000;
    qint64 startup = 30000;
    qint64 shutdownAction = 3000;
    qint64 afterDisconnect = 500;
};
