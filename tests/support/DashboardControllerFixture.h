#pragma once

#include "desktop/proxy/ProxyManager.h"
#include "engine/manager/ClashManager.h"
#include "engine/process/ProcessManager.h"
#include "engine/service/ClashService.h"
#include "engine/tasks/ServiceTaskManager.h"
#include "foundation/Detached.h"
#include "foundation/PathManager.h"
#include "foundation/ShutdownFlag.h"
#include "models/ServiceRecordBounds.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "settings/AppConfigManager.h"
#include "settings/SharedPreferencesUtil.h"
#include "support/DashboardFixture.h"
#include "support/LogInspection.h"
#include "support/Screenshot.h"
#include "support/VirtualTime.h"

#include <QCoroTask>
#include <QDesktopServices>
#include <QUrl>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <signal.h>

// The dashboard controller's tests are split by behaviour over several files; they share this fixture.
class DashboardControllerTest : public DashboardFixture {
protected:
    DashboardController &c() { return *dashboard; }
};
