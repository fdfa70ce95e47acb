// The node list as the service sends it, on the nodes page and in the core: a list the client
// refuses is said to be unreadable, with the reason, never shown as an empty one; namesakes get
// names of their own, so the node the user picks is the proxy the core switches to.

#include "engine/manager/ClashManager.h"
#include "foundation/PathManager.h"
#include "modules/dashboard/controllers/DashboardController.h"
#include "modules/nodes/controllers/NodesController.h"
#include "modules/nodes/views/NodesView.h"
#include "support/EventWait.h"
#include "support/LogInspection.h"
#include "support/NodesPageFixture.h"
#include "support/Screenshot.h"
#include "support/VirtualTime.h"
#include "support/YamlToJson.h"
#include "widgets/SnackbarHost.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;

namespace {

Json node(int id, const std::string &name, const std::string &host = "node.example") {
    return Json{{"id", id}, {"name", name}, {"host", host}, {"type", "v2ray"}, {"port", 443}, {"vless", 1}};
}

Json nodes(int count) {
    Json list = Json::array();
    for (int i = 1; i <= count; ++i)
        list.push_back(node(i, "节点 " + std::to_string(i)));
    return list;
}

const QString kTooLong = QStringLiteral("节点列表过长，共 10,001 个节点，超过上限 10,000 个");

class ServiceNodeListTest : public NodesPageFixture {
protected:
    void refreshFromTheEmptyState() {
        QTest::mouseClick(view().emptyRefreshButton(), Qt::LeftButton);
        ASSERT_TRUE(drive([&] { return !controller().isRefreshing.get(); }));
        settle();
    }

    QLabel *reasonLabel() const { return view().findChild<QLabel *>(QStringLiteral("nodesRefusal")); }
    // Whether a shown widget of the page reads text, or is named so for a screen reader (a card
    // paints its name).
    bool shows(const QString &text) const {
        for (QWidget *widget : view().findChildren<QWidget *>()) {
            const auto *label = qobject_cast<QLabel *>(widget);
            if (widget->isVisible() && (widget->accessibleName() == text || (label && label->text() == text)))
                return true;
        }
        return false;
    }
    // Runs the clock on until the snackbar on screen is the one with this message.
    bool untilSnackbarShows(const QString &message) {
        return drive([&] {
            SnackbarHost *host = SnackbarHost::current();
            return host && host->showing() && host->showing()->message == message;
        });
    }
    std::vector<QString> names() const {
        std::vector<QString> out;
        for (const NodeModel &n : controller().nodes.get())
            out.push_back(n.name.value_or(QString()));
        return out;
    }
};

TEST_F(ServiceNodeListTest, AListPastTheBoundOrWithABadFieldSaysWhyItCannotBeRead) {
    startCore();
    api.setRecord(QStringLiteral("nodes"), nodes(10001));
    open();
    EXPECT_EQ(view().shownState(), QStringLiteral("refused"));
    EXPECT_TRUE(shows(QStringLiteral("无法读取节点列表")));
    EXPECT_FALSE(shows(QStringLiteral("没有可用的节点")));
    ASSERT_NE(reasonLabel(), nullptr);
    EXPECT_TRUE(reasonLabel()->isVisible());
    EXPECT_EQ(reasonLabel()->text(), kTooLong);
    ASSERT_TRUE(lastSnackbar());
    EXPECT_EQ(lastSnackbar()->title, QStringLiteral("错误"));
    EXPECT_EQ(lastSnackbar()->message, QStringLiteral("无法读取节点列表：") + kTooLong);
    EXPECT_TRUE(appLogged(QStringLiteral("获取节点列表失败: ") + kTooLong));
    EXPECT_TRUE(view().emptyRefreshButton()->isVisible());
    saveScreenshot(rootView(), QStringLiteral("nodes_refused_too_long"));

    // One field past its bound: the page names the node and the field.
    Json list = nodes(3);
    list[1]["name"] = std::string(257, 'n');
    api.setRecord(QStringLiteral("nodes"), list);
    refreshFromTheEmptyState();
    const QString badField = QStringLiteral("第 2 个节点的字段“name”超过 256 个字符");
    EXPECT_EQ(view().shownState(), QStringLiteral("refused"));
    EXPECT_EQ(reasonLabel()->text(), badField);
    EXPECT_EQ(lastSnackbar()->title, QStringLiteral("刷新失败"));
    EXPECT_EQ(lastSnackbar()->message, QStringLiteral("无法读取节点列表：") + badField);
    EXPECT_TRUE(appLogged(QStringLiteral("刷新节点列表失败: ") + badField));
    EXPECT_TRUE(untilSnackbarShows(QStringLiteral("无法读取节点列表：") + badField));
    saveScreenshot(rootView(), QStringLiteral("nodes_refused_bad_field"));

    // A list that reads takes the page back to the list.
    api.setRecord(QStringLiteral("nodes"), nodes(3));
    refreshFromTheEmptyState();
    EXPECT_EQ(view().shownState(), QStringLiteral("list"));

    // A refused refresh keeps the list it had, and the snackbar says why.
    api.setRecord(QStringLiteral("nodes"), nodes(10001));
    waitForTask(controller().refreshNodes());
    EXPECT_EQ(view().shownState(), QStringLiteral("list"));
    EXPECT_EQ(controller().nodes.get().size(), 3);
    EXPECT_EQ(lastSnackbar()->message, QStringLiteral("无法读取节点列表：") + kTooLong);

    // An empty list is still an empty one.
    api.setRecord(QStringLiteral("nodes"), Json::array());
    waitForTask(controller().refreshNodes());
    settle();
    EXPECT_EQ(view().shownState(), QStringLiteral("empty"));
    EXPECT_TRUE(shows(QStringLiteral("没有可用的节点")));
    EXPECT_FALSE(reasonLabel()->isVisible());
}

TEST_F(ServiceNodeListTest, TwoNodesOfOneNameAreTwoProxiesAndThePickedOneIsTheCoresChoice) {
    startCore();
    api.setRecord(QStringLiteral("nodes"), Json::array({node(7, "东京 01", "tokyo-a.example"), node(8, "东京 01", "tokyo-b.example"),
                                                        node(9, "大阪 03", "osaka.example")}));
    open();
    // The second shows its own name on its card.
    EXPECT_EQ(names(), (std::vector<QString>{QStringLiteral("东京 01"), QStringLiteral("东京 01 (2)"), QStringLiteral("大阪 03")}));
    EXPECT_TRUE(shows(QStringLiteral("东京 01 (2)")));
    saveScreenshot(rootView(), QStringLiteral("nodes_namesakes"));

    // The profile, read back as the core reads it: one proxy per node, each named once, and the
    // group offers both namesakes.
    ASSERT_TRUE(runOnVirtualTime(clock(), manager().updateConfig(false, false)));
    const Json profile = yamlToJson(
        readText(QDir(PathManager::getInstance().mihomoPath()).filePath(QStringLiteral("profiles/tarnel.yaml"))).toStdString());
    std::map<std::string, std::string> serverOf;
    for (const Json &proxy : profile["proxies"])
        EXPECT_TRUE(serverOf.emplace(proxy["name"], proxy["server"]).second) << "two proxies named " << proxy["name"];
    EXPECT_EQ(serverOf, (std::map<std::string, std::string>{
                            {"东京 01", "tokyo-a.example"}, {"东京 01 (2)", "tokyo-b.example"}, {"大阪 03", "osaka.example"}}));
    EXPECT_EQ(profile["proxy-groups"][0]["proxies"], Json::array({"东京 01", "东京 01 (2)", "大阪 03", "DIRECT"}));

    // Picking the second switches the core to the proxy of the second's server.
    controller().selectNode(controller().nodes.get()[1]);
    ASSERT_TRUE(drive([&] { return dashboard().selectedNodeName.get() == QStringLiteral("东京 01 (2)"); }));
    const auto switches = core->received(QStringLiteral("changeProxy"));
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].data["group-name"], "Proxy");
    const std::string picked = switches[0].data["proxy-name"];
    EXPECT_EQ(serverOf[picked], "tokyo-b.example");
    // And the core was loaded with exactly that profile.
    EXPECT_EQ(core->received(QStringLiteral("updateConfig")).back().data["config"].dump(), profile.dump());
}

} // namespace
