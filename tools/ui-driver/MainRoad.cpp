#include "MainRoad.h"

#include <chrono>
#include <thread>
#include <utility>

namespace MainRoad {

namespace {

using Json = DriverClient::Json;

bool fail(std::string *problem, const std::string &what, DriverClient &driver) {
    if (problem)
        *problem = what + "; the window shows:\n" + driver.texts();
    return false;
}

bool shows(DriverClient &driver, Json selector) {
    selector["cmd"] = "find";
    return driver.send(selector).value("found", false);
}

bool click(DriverClient &driver, Json selector) {
    selector["cmd"] = "click";
    return driver.send(selector).value("ok", false);
}

} // namespace

bool signIn(DriverClient &driver, std::string *problem) {
    // The welcome page checks the ports, the service and the sign-in before it leads on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!shows(driver, Json{{"placeholder", "用户名"}}) && !shows(driver, Json{{"text", "用户名"}})) {
        if (std::chrono::steady_clock::now() > deadline)
            return fail(problem, "no sign-in page", driver);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto &[field, value] : {std::pair{"用户名", kAccount}, std::pair{"密码", kPassword}}) {
        // A field is named by its placeholder or by the label beside it.
        const bool placeholder = shows(driver, Json{{"placeholder", field}});
        const Json command{{"cmd", "type"}, {placeholder ? "placeholder" : "text", field}, {"value", value}};
        if (!driver.send(command).value("ok", false))
            return fail(problem, std::string("cannot type into ") + field, driver);
    }
    // The page's title is "登录" too; the button is the last one.
    const int buttons = driver.send(Json{{"cmd", "find"}, {"text", "登录"}}).value("count", 1);
    if (!click(driver, Json{{"text", "登录"}, {"index", buttons - 1}}))
        return fail(problem, "cannot press 登录", driver);
    // The dashboard is ready once it offers its switch; before that it shows "正在初始化...".
    if (!driver.waitFor(Json{{"text", "点击加速"}}, 30000))
        return fail(problem, "no dashboard after signing in", driver);
    return true;
}

bool pickNode(DriverClient &driver, const std::string &node, std::string *problem,
              const std::function<void()> &atTheList) {
    // The card shows the prompt, or the node picked last time when the folder was used before.
    if (!click(driver, Json{{"name", "nodeSelector"}}))
        return fail(problem, "no node card to open the node list", driver);
    // The dashboard may show the node's name too: first the list's own page.
    if (!driver.waitFor(Json{{"text", "节点列表"}}, 15000))
        return fail(problem, "no node list", driver);
    if (!driver.waitFor(Json{{"text", node}}, 15000))
        return fail(problem, "the node list has no " + node, driver);
    if (atTheList)
        atTheList();
    if (!click(driver, Json{{"text", node}}))
        return fail(problem, "cannot pick " + node, driver);
    if (!driver.waitFor(Json{{"text", "点击加速"}}, 15000))
        return fail(problem, "no dashboard after picking " + node, driver);
    return true;
}

bool switchOn(DriverClient &driver, std::string *problem) {
    if (!click(driver, Json{{"text", "点击加速"}}))
        return fail(problem, "cannot press 点击加速", driver);
    if (!driver.waitFor(Json{{"text", "代理服务已启动"}}, 60000))
        return fail(problem, "the proxy did not start", driver);
    return true;
}

bool switchOff(DriverClient &driver, std::string *problem) {
    if (!click(driver, Json{{"text", "点击停止"}}))
        return fail(problem, "cannot press 点击停止", driver);
    if (!driver.waitFor(Json{{"text", "点击加速"}}, 30000))
        return fail(problem, "the proxy did not stop", driver);
    return true;
}

} // namespace MainRoad
