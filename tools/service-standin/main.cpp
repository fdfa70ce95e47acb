// service-standin: the proxy service's HTTP API for tests and the local run.
//
//   service-standin [--instances https,https,http,...] [--ports 0,0,8383,...] [--nodes FILE]
//                   [--user EMAIL:PASSWORD[:NAME]]... [--token-ttl SECONDS] [--ca-out FILE] [--serve]
//
// An instance is "http", "https" (certificate of the generated test authority) or
// "https-untrusted" (certificate of an authority nobody is told to trust). The first line on
// standard output describes the instances: {"instances": [{"index", "url", "untrusted"}], "caPem"}.
// Then every line on standard input is a JSON command answered by one JSON line:
//   {"cmd": "fault", "instance": -1|N, "path": "*"|"/api/...",
//    "fault": "none|down|slow|status500|status401|ret0|notjson|script|trickle|huge|hugeLength",
//    "msg": text (ret0), "status": N and "body": text (script), "interval": ms (trickle), "size": bytes (huge,
//    hugeLength)}   ("down" drops the connection mid-answer; see README.md for the answers of each fault)
//   {"cmd": "sent"}                                body bytes that trickle and huge answers have sent
//   {"cmd": "down"|"up", "instance": N}           stop or resume listening (connections are refused)
//   {"cmd": "requests", "clear": bool}             every request so far, oldest first
//   {"cmd": "addUser", "email", "password", "name"}  {"cmd": "expireTokens"}  {"cmd": "sessions"}
//   {"cmd": "set", "record": "nodes|authUser|sysconfig|version|userinfo", "value": JSON}
// End of input stops the stand-in; with --serve it runs until SIGINT or SIGTERM instead.

#include "StandinService.h"

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

std::vector<std::string> splitList(const std::string &text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        items.push_back(item);
    return items;
}

int usage(const std::string &problem) {
    std::cerr << "service-standin: " << problem << "\n";
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> kinds = {"https", "https", "http", "http", "https", "https", "https", "https"};
    std::vector<std::string> ports;
    std::string nodesFile = SERVICE_STANDIN_DEFAULT_NODES;
    std::string caOut;
    std::vector<std::string> users;
    long tokenTtl = 3600;
    bool serve = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--instances")
            kinds = splitList(value());
        else if (arg == "--ports")
            ports = splitList(value());
        else if (arg == "--nodes")
            nodesFile = value();
        else if (arg == "--user")
            users.push_back(value());
        else if (arg == "--token-ttl")
            tokenTtl = std::stol(value());
        else if (arg == "--ca-out")
            caOut = value();
        else if (arg == "--serve")
            serve = true;
        else
            return usage("unknown argument " + arg);
    }
    if (!ports.empty() && ports.size() != kinds.size())
        return usage("--ports needs one port per instance");

    std::vector<StandinService::InstanceSetup> setups;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        StandinService::InstanceSetup setup;
        if (kinds[i] == "http" || kinds[i] == "https") {
            setup.scheme = kinds[i];
        } else if (kinds[i] == "https-untrusted") {
            setup.scheme = "https";
            setup.untrusted = true;
        } else {
            return usage("unknown instance kind " + kinds[i]);
        }
        setup.port = ports.empty() ? 0 : std::stoi(ports[i]);
        setups.push_back(setup);
    }

    std::ifstream nodesIn(nodesFile);
    auto nodes = StandinService::Json::parse(nodesIn, nullptr, false);
    if (!nodesIn || nodes.is_discarded())
        return usage("cannot read the node list " + nodesFile);

    // Block the stop signals before any thread starts, so only sigwait() below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    StandinService service(std::move(nodes), std::chrono::seconds(tokenTtl));
    for (const auto &user : users) {
        const auto first = user.find(':');
        if (first == std::string::npos)
            return usage("--user needs EMAIL:PASSWORD");
        const auto second = user.find(':', first + 1);
        service.addUser(user.substr(0, first), user.substr(first + 1, second - first - 1),
                        second == std::string::npos ? std::string() : user.substr(second + 1));
    }
    try {
        service.start(setups);
    } catch (const std::exception &e) {
        return usage(e.what());
    }
    if (!caOut.empty())
        std::ofstream(caOut) << service.authority().caPem();

    std::cout << StandinService::Json{{"instances", service.describeInstances()},
                                      {"caPem", service.authority().caPem()}}
                     .dump()
              << std::endl;

    if (serve) {
        int signal = 0;
        sigwait(&stopSignals, &signal);
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty())
                continue;
            auto cmd = StandinService::Json::parse(line, nullptr, false);
            const auto answer = cmd.is_discarded() ? StandinService::Json{{"ok", false}, {"error", "not JSON"}}
                                                   : service.command(cmd);
            std::cout << answer.dump() << std::endl;
        }
    }
    service.shutdown();
    return 0;
}
