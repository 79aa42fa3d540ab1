// A UDP socket on a free loopback port that the syslog client is pointed
// at, so that tests read the datagrams it sends.
#pragma once

#include "helpers/lanpass/syslog_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

struct SyslogCapture {
    int fd = -1;
    uint16_t port = 0;

    SyslogCapture()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (struct sockaddr *)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, (struct sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        syslog_client::reset();
        syslog_client::setTargetPort(port);
    }
    ~SyslogCapture()
    {
        syslog_client::reset();
        syslog_client::setTargetPort(0);
        close(fd);
    }
    // The next datagram, or "" when none comes within the bound.
    std::string next(int timeout_ms = 10000)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return "";
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, n) : "";
    }
    // Every datagram already sent (the sender is synchronous: a datagram
    // sent before this call is queued on our socket by now).
    std::vector<std::string> drain()
    {
        std::vector<std::string> out;
        for (std::string d = next(0); !d.empty(); d = next(0))
            out.push_back(d);
        return out;
    }
};
