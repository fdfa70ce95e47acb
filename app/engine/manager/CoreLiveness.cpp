#include "engine/manager/CoreLiveness.h"

#include "engine/manager/ClashManagerCommon.h"
#include "engine/manager/CoreState.h"
#include "engine/manager/ListenerPortHold.h"
#include "engine/service/ClashService.h"
#include "foundation/Clock.h"
#include "settings/AppConfigManager.h"

using json = nlohmann::ordered_json;
using namespace clash_manager;

namespace {

QString isoLocalTime() {
    return Clock::instance().now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

json connectionState(bool connected, std::optional<QString> error) {
    json connection = json::object();
    connection["connected"] = connected;
    connection["api_available"] = connected;
    if (error)
        connection["error"] = error->toStdString();
    connection["last_check"] = isoLocalTime().toStdString();
    return connection;
}

} // namespace

QCoro::Task<CoreLiveness::Probe> CoreLiveness::probe() {
    auto &service = ClashService::getInstance();
    if (!service.isInitialized()) {
        _state.status = ServiceStatus::stopped;
        _state.setListenersStarted(false);
        co_return Probe::notInitialized;
    }
    const bool coreRunning = co_await service.isCoreRunning();
    if (!coreRunning) {
        _state.markProcessStopped();
        co_return Probe::processStopped;
    }
    try {
        // The reply is not examined: a core that answers at all is alive.
        co_await service.invokeAction(ActionMethod::getIsRunning, std::nullopt, _state.timings.probeTimeoutMs);
    } catch (const std::exception &) {
        _state.status = ServiceStatus::starting;
        _state.isRunning = false;
        co_return Probe::notAnswering;
    }
    _state.status = ServiceStatus::running;
    _state.isRunning = true;
    co_return Probe::answering;
}

QCoro::Task<bool> CoreLiveness::isServiceAvailable() {
    try {
        const Probe found = co_await probe();
        co_return found == Probe::answering;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("服务可用性检查异常: %1").arg(errorText(e)));
        _state.status = ServiceStatus::error;
        _state.isRunning = false;
        co_return false;
    }
}

QCoro::Task<json> CoreLiveness::statusInfo() {
    auto &service = ClashService::getInstance();
    try {
        json info = json::object();
        info["isInitialized"] = service.isInitialized();
        info["isRunning"] = _state.isRunning;
        info["isTunMode"] = _state.isTunMode;
        info["currentMode"] = _state.currentMode.toStdString();
        info["platform"] = kPlatform.toStdString();
        info["status"] = "";
        info["errorMessage"] = _state.lastError.toStdString();
        info["ports"] = json::object();
        info["connection"] = json::object();

        auto answer = [&](const char *status, std::optional<QString> error) {
            info["isRunning"] = _state.isRunning;
            info["status"] = status;
            const bool connected = !error.has_value();
            info["connection"] = connectionState(connected, std::move(error));
        };

        const Probe found = co_await probe();
        switch (found) {
        case Probe::notInitialized:
            _state.isRunning = false;
            answer("not_initialized", QStringLiteral("服务未初始化"));
            co_return info;
        case Probe::processStopped:
            answer("process_stopped", QStringLiteral("底层进程未运行"));
            co_return info;
        case Probe::notAnswering:
            answer("starting", QStringLiteral("Socket连接失败，进程可能正在启动"));
            co_return info;
        case Probe::answering:
            break;
        }
        const AppConfigModel settings = AppConfigManager::getInstance().config();
        const ListenerPorts listening = _ports.current();
        json ports = json::object();
        ports["mixed"] = listening.mixed.value_or(0);
        ports["http"] = listening.http.value_or(0);
        ports["socks"] = listening.socks.value_or(0);
        ports["external_controller"] = settings.externalController.value_or(QString()).toStdString();
        info["ports"] = ports;
        answer("running", std::nullopt);
        co_return info;
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("获取服务状态信息失败: %1").arg(errorText(e)));
        json info = json::object();
        info["isInitialized"] = false;
        info["isRunning"] = false;
        info["isTunMode"] = false;
        info["currentMode"] = _state.currentMode.toStdString();
        info["platform"] = kPlatform.toStdString();
        info["status"] = "error";
        info["errorMessage"] = errorText(e).toStdString();
        info["ports"] = json::object();
        info["connection"] = connectionState(false, errorText(e));
        co_return info;
    }
}

void CoreLiveness::clearStatusCache() {
    logger().info(QStringLiteral("状态缓存已清除，下次检查将强制重新获取"));
}
