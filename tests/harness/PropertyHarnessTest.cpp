// The two pieces the system-proxy property test stands on: the machine it reads and changes
// directly must be the machine the networksetup stand-in answers from, and its kill must stop
// the client at exactly the run asked for.

#include "foundation/SystemTools.h"
#include "support/EventWait.h"
#include "support/KillingCommandRunner.h"
#include "support/NetworksetupMachine.h"
#include "support/StandinJournal.h"
#include "support/TestEnvironment.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

using Machine = NetworksetupMachine;

QString tool(const QStringList &arguments) {
    return MacStandins::ask(QStringLiteral("networksetup"), arguments);
}

} // namespace

class PropertyHarnessTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        _standins = std::make_unique<MacStandins>(QDir(rootDir()).filePath(QStringLiteral("standins")));
        _machine.emplace(QDir(rootDir()).filePath(QStringLiteral("standins/standin-state/networksetup")));
    }
    void TearDown() override {
        _standins.reset();
        TestEnvironment::TearDown();
    }
    std::unique_ptr<MacStandins> _standins;
    std::optional<Machine> _machine;
};

TEST_F(PropertyHarnessTest, TheMachineIsWhatTheToolAnswersAndTheToolsWritesAreWhatTheMachineReads) {
    Machine::Service wifi;
    wifi.name = QStringLiteral("Wi-Fi");
    wifi.proxies[0] = {true, QStringLiteral("10.0.0.1"), 3128};
    wifi.proxies[2] = {false, QStringLiteral("10.0.0.9"), 1080};
    wifi.bypass = {QStringLiteral("intranet.example"), QStringLiteral("10.0.0.0/8")};
    wifi.autoProxy = true;
    Machine::Service lan;
    lan.name = QStringLiteral("USB 10/100/1000 LAN");
    lan.bypass.clear();
    Machine::Service off;
    off.name = QStringLiteral("Bluetooth PAN");
    off.active = false;
    _machine->reset({wifi, lan, off});

    EXPECT_EQ(tool({QStringLiteral("-listallnetworkservices")}),
              QStringLiteral("An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nUSB 10/100/1000 LAN\n*Bluetooth PAN"));
    EXPECT_EQ(tool({QStringLiteral("-getwebproxy"), wifi.name}),
              QStringLiteral("Enabled: Yes\nServer: 10.0.0.1\nPort: 3128\nAuthenticated Proxy Enabled: 0"));
    EXPECT_TRUE(tool({QStringLiteral("-getsocksfirewallproxy"), wifi.name}).startsWith(QStringLiteral("Enabled: No\nServer: 10.0.0.9\nPort: 1080")));
    EXPECT_EQ(tool({QStringLiteral("-getproxybypassdomains"), wifi.name}), QStringLiteral("intranet.example\n10.0.0.0/8"));
    EXPECT_EQ(tool({QStringLiteral("-getproxybypassdomains"), lan.name}),
              QStringLiteral("There aren't any bypass domains set on USB 10/100/1000 LAN."));
    EXPECT_TRUE(tool({QStringLiteral("-getautoproxyurl"), wifi.name}).endsWith(QStringLiteral("Enabled: Yes")));

    // The other way round: what the tool set, the machine reads.
    tool({QStringLiteral("-setsecurewebproxy"), lan.name, QStringLiteral("127.0.0.1"), QStringLiteral("7890")});
    tool({QStringLiteral("-setwebproxystate"), wifi.name, QStringLiteral("off")});
    tool({QStringLiteral("-setproxybypassdomains"), lan.name, QStringLiteral("a.example"), QStringLiteral("b.example")});
    const std::vector<Machine::Service> read = _machine->read();
    ASSERT_EQ(read.size(), 3U);
    EXPECT_EQ(read[0].proxies[0], (Machine::Proxy{false, QStringLiteral("10.0.0.1"), 3128}));
    EXPECT_EQ(read[1].proxies[1], (Machine::Proxy{true, QStringLiteral("127.0.0.1"), 7890}));
    EXPECT_EQ(read[1].bypass, (QStringList{QStringLiteral("a.example"), QStringLiteral("b.example")}));
    EXPECT_FALSE(read[2].active);
    EXPECT_EQ(read[2].name, off.name);

    // The user's own changes, and the faults, as the tool then answers.
    _machine->setActive(wifi.name, false);
    _machine->remove(lan.name);
    Machine::Service added;
    added.name = QStringLiteral("VPN (Work)");
    _machine->add(added);
    EXPECT_EQ(tool({QStringLiteral("-listallnetworkservices")}),
              QStringLiteral("An asterisk (*) denotes that a network service is disabled.\n*Wi-Fi\n*Bluetooth PAN\nVPN (Work)"));
    EXPECT_EQ(tool({QStringLiteral("-getproxybypassdomains"), added.name}), QStringLiteral("*.local\n169.254/16"));
    _machine->errorAtStatusZero(QStringLiteral("-getwebproxy"), added.name);
    EXPECT_TRUE(tool({QStringLiteral("-getwebproxy"), added.name}).startsWith(QStringLiteral("** Error")));
    _machine->heal();
    EXPECT_TRUE(tool({QStringLiteral("-getwebproxy"), added.name}).startsWith(QStringLiteral("Enabled: No")));
}

TEST_F(PropertyHarnessTest, AKillStopsEveryRunFromTheOneAskedForOn) {
    ProcessCommandRunner real;
    const QString program = SystemTools::instance().networksetup;
    const CommandSpec list{program, {QStringLiteral("-listallnetworkservices")}, std::nullopt, 5000};
    const CommandSpec set{program,
                          {QStringLiteral("-setwebproxy"), QStringLiteral("Wi-Fi"), QStringLiteral("10.0.0.5"), QStringLiteral("80")},
                          std::nullopt,
                          5000};
    for (const bool afterTheRun : {false, true}) {
        _machine->reset({});
        _machine->add(Machine::Service{QStringLiteral("Wi-Fi")});
        KillingCommandRunner runner(real, program);
        bool atKill = false;
        runner.arm(2, afterTheRun, [&] { atKill = true; });
        EXPECT_TRUE(waitForTask(CommandRunner::instance().run(list)).succeeded());
        EXPECT_FALSE(runner.killed());
        const CommandResult second = waitForTask(CommandRunner::instance().run(set));
        EXPECT_TRUE(runner.killed());
        EXPECT_TRUE(atKill);
        EXPECT_FALSE(second.started()) << "a dead client reads no answer";
        // Run 2 went through only when the kill came after it.
        EXPECT_EQ(_machine->read()[0].proxies[0].enabled, afterTheRun);
        EXPECT_FALSE(waitForTask(CommandRunner::instance().run(list)).started());
        runner.revive();
        EXPECT_TRUE(waitForTask(CommandRunner::instance().run(list)).succeeded());
    }
}
