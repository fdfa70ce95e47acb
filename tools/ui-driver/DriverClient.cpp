#include "DriverClient.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

long long leftMs(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

} // namespace

DriverClient::~DriverClient() {
    if (_fd >= 0)
        ::close(_fd);
}

bool DriverClient::connect(const std::string &socketPath, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    while (leftMs(deadline) > 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            _fd = fd;
            return true;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

DriverClient::Json DriverClient::send(const Json &command, int timeoutMs) {
    if (_fd < 0)
        return Json{{"ok", false}, {"error", "not connected"}};
    const std::string line = command.dump() + "\n";
    if (::send(_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return Json{{"ok", false}, {"error", "the program is gone"}};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto nl = _buffer.find('\n');
        if (nl != std::string::npos) {
            const std::string answer = _buffer.substr(0, nl);
            _buffer.erase(0, nl + 1);
            const Json parsed = Json::parse(answer, nullptr, false);
            return parsed.is_object() ? parsed : Json{{"ok", false}, {"error", "unreadable answer"}};
        }
        pollfd p{_fd, POLLIN, 0};
        const long long left = leftMs(deadline);
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return Json{{"ok", false}, {"error", "no answer"}};
        char chunk[65536];
        const ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return Json{{"ok", false}, {"error", "the program is gone"}};
        _buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

bool DriverClient::waitFor(const Json &selector, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Json command = selector;
    command["cmd"] = "find";
    do {
        if (send(command).value("found", false))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (leftMs(deadline) > 0);
    return false;
}

bool DriverClient::waitForGone(const Json &selector, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Json command = selector;
    command["cmd"] = "find";
    do {
        const Json answer = send(command);
        if (answer.value("ok", false) && !answer.value("found", true))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (leftMs(deadline) > 0);
    return false;
}

std::string DriverClient::texts() {
    std::string all;
    const Json answer = send(Json{{"cmd", "texts"}});
    for (const Json &text : answer.value("texts", Json::array()))
        all += text.get<std::string>() + "\n";
    return all;
}
