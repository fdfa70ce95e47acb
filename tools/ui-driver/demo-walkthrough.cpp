// Walks the client's main road on a machine without a screen (scripts/run starts it beside the
// client on a virtual display): sign in as the demo account, pick a node, switch the proxy on,
// fetch a page through the mixed port, show the speeds and the connection, switch off, quit.
// Prints each step and saves a screenshot of each screen.
//
//   demo-walkthrough <driver socket> <screenshot folder> <networksetup stand-in> <page URL>

#include "DriverClient.h"
#include "MainRoad.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Json = DriverClient::Json;

std::string shell(const std::string &command) {
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            out.append(chunk, n);
        ::pclose(pipe);
    }
    return out;
}

// The port the client pointed the Wi-Fi service's web proxy at.
int proxyPort(const std::string &networksetup) {
    const std::string answer = shell("'" + networksetup + "' -getwebproxy Wi-Fi </dev/null");
    const auto at = answer.find("Port: ");
    return at == std::string::npos ? 0 : std::atoi(answer.c_str() + at + 6);
}

// An absolute-form GET through the mixed port, as a browser with the system proxy sends it. The
// connection is kept open (as a browser keeps it) so that the connections tab has it to show;
// *kept is its socket, for the caller to close.
std::string fetchThrough(int port, const std::string &url, int *kept) {
    *kept = -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return "cannot connect to the mixed port";
    }
    const std::string host = url.substr(7, url.find('/', 7) - 7);
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Headers, then as many bytes as Content-Length says.
    std::string answer;
    std::size_t expected = std::string::npos;
    char chunk[65536];
    while (expected == std::string::npos || answer.size() < expected) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        answer.append(chunk, static_cast<std::size_t>(n));
        const auto headersEnd = answer.find("\r\n\r\n");
        if (expected == std::string::npos && headersEnd != std::string::npos) {
            std::string headers = answer.substr(0, headersEnd);
            for (char &c : headers)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto length = headers.find("content-length:");
            expected = headersEnd + 4 + (length == std::string::npos ? 0 : std::strtoul(headers.c_str() + length + 15, nullptr, 10));
        }
    }
    *kept = fd;
    return answer.substr(0, answer.find("\r\n")) + " (" + std::to_string(answer.size()) + " bytes)";
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <driver socket> <screenshot folder> <networksetup> <page URL>\n", argv[0]);
        return 64;
    }
    const std::string screenshots = argv[2];
    DriverClient driver;
    int shot = 0;
    auto step = [&](const std::string &what) { std::printf("walk-through: %s\n", what.c_str()); };
    auto screenshot = [&](const std::string &name) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%02d-", ++shot);
        const std::string path = screenshots + "/" + prefix + name + ".png";
        driver.send(Json{{"cmd", "grab"}, {"path", path}});
        std::printf("walk-through:   screenshot %s\n", path.c_str());
    };
    auto stop = [&](const std::string &problem) {
        std::fprintf(stderr, "walk-through: stopped: %s\n", problem.c_str());
        screenshot("stopped");
        driver.send(Json{{"cmd", "keys"}, {"keys", "Ctrl+Q"}});
        return 1;
    };

    step("waiting for the client's window");
    if (!driver.connect(argv[1], 60000)) {
        std::fprintf(stderr, "walk-through: the client did not come up\n");
        return 1;
    }
    std::string problem;
    step("signing in as demo@ruvena.test");
    if (!MainRoad::signIn(driver, &problem))
        return stop(problem);
    screenshot("home");
    step("picking the node 日本 02");
    if (!MainRoad::pickNode(driver, "日本 02", &problem, [&] { screenshot("nodes"); }))
        return stop(problem);
    step("switching the proxy on");
    if (!MainRoad::switchOn(driver, &problem))
        return stop(problem);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the system proxy follows the start
    screenshot("proxy-on");
    const int port = proxyPort(argv[3]);
    step("the system proxy points at 127.0.0.1:" + std::to_string(port));
    int kept = -1;
    step("fetching " + std::string(argv[4]) + " through it: " + fetchThrough(port, argv[4], &kept));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the speeds and totals are read once a second
    screenshot("traffic");
    step("the connections tab, the fetch's connection still open");
    if (driver.send(Json{{"cmd", "click"}, {"text", "日志"}}).value("ok", false)) {
        driver.waitFor(Json{{"tooltip", "关闭连接"}}, 5000);
        screenshot("connections");
        driver.send(Json{{"cmd", "click"}, {"text", "首页"}});
    }
    if (kept >= 0)
        ::close(kept);
    step("switching the proxy off");
    if (!MainRoad::switchOff(driver, &problem))
        return stop(problem);
    screenshot("proxy-off");
    step("quitting (Ctrl+Q)");
    driver.send(Json{{"cmd", "keys"}, {"keys", "Ctrl+Q"}});
    return 0;
}
