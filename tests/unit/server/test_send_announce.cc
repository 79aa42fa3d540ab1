// The announcement text, its file cut, and a real datagram received by
// socat on the announcement port.
#include "server/send_announce.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "server/icp_v2.h"
#include "server/ipcache.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Announce : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        eventSetup();
        commSetup();
        ipcache_init();
    }
    void SetUp() override
    {
        debugResetForTest();
        stderr_debug_level = -1;
        commSelectSetup();
        updateCurrentTime();
        static HttpPortAddress port;
        port.s.sin_port = htons(3128);
        Config.Sockaddr.http = &port;
        Config.icp_port = 3130;
        Config.visible_hostname = xstrdup("cache.example");
        Config.cache_mgr = nullptr;
        Config.announce_file = nullptr;
    }
    void TearDown() override
    {
        xfreeNullSafe(Config.visible_hostname);
        Config.visible_hostname = nullptr;
        xfreeNullSafe(Config.announce_file);
        Config.announce_file = nullptr;
        Config.cache_mgr = nullptr;
        Config.Sockaddr.http = nullptr;
        eventFreeMemory();
    }
    static std::string text()
    {
        char buf[ANNOUNCE_BUF_SZ];
        int n = announceBuildText(buf, sizeof(buf));
        EXPECT_EQ((size_t)n, strlen(buf));
        return std::string(buf, (size_t)n);
    }
};

}  // namespace

TEST_F(Announce, LinesAndTheFileCut)
{
    std::string t = text();
    EXPECT_EQ(t.rfind("cache_version VELKO/", 0), 0u) << t;
    EXPECT_NE(t.find("\nRunning on cache.example 3128 3130\ngenerated "), std::string::npos) << t;
    EXPECT_EQ(t.find("cache_admin"), std::string::npos);
    char admin[] = "admin@cache.example";
    Config.cache_mgr = admin;
    EXPECT_NE(text().find("\ncache_admin: admin@cache.example\n"), std::string::npos);
    std::string path = testing::TempDir() + "announce" + std::to_string(getpid()) + ".txt";
    std::ofstream(path) << std::string(6000, 'x');
    Config.announce_file = xstrdup(path.c_str());
    t = text();
    // the text and its NUL fit one 4096-byte datagram
    EXPECT_EQ(t.size(), (size_t)ANNOUNCE_BUF_SZ - 1);
    EXPECT_EQ(t.back(), 'x');
    unlink(path.c_str());
}

TEST_F(Announce, SocatReceivesTheDatagram)
{
    if (access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "socat is not installed";
    // socat binds a free port and prints what arrives
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, (sockaddr *)&a, sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(probe, (sockaddr *)&a, &len);
    close(probe);
    Config.announce_port = ntohs(a.sin_port);
    std::string out = testing::TempDir() + "announce" + std::to_string(getpid()) + ".out";
    std::string cmd = "/usr/bin/socat -T 20 -u UDP4-RECV:" + std::to_string(Config.announce_port) +
                      ",bind=127.0.0.1 OPEN:" + out + ",creat,trunc </dev/null >/dev/null 2>&1 & echo $!";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int socat_pid = 0;
    ASSERT_EQ(fscanf(f, "%d", &socat_pid), 1);
    pclose(f);
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    theOutIcpConnection = comm_open(SOCK_DGRAM, 0, lo, 0, OPEN_NONBLOCKING, 0, "ICP test socket");
    ASSERT_GE(theOutIcpConnection, 0);
    char host[] = "127.0.0.1";
    Config.announce_host = host;
    Config.announce_period = 60;
    announce_enabled = 1;
    std::string got;
    // socat may not listen yet: announce until it has the text, within bounds
    for (int i = 0; i < 100 && got.find("Running on") == std::string::npos; i++) {
        announceEvent(nullptr);
        usleep(100000);
        std::ifstream in(out);
        got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    kill(socat_pid, SIGTERM);
    comm_close(theOutIcpConnection);
    theOutIcpConnection = -1;
    announce_enabled = 0;
    Config.announce_host = nullptr;
    EXPECT_NE(got.find("cache_version VELKO/"), std::string::npos) << got;
    EXPECT_NE(got.find("Running on cache.example 3128 3130\n"), std::string::npos) << got;
    EXPECT_EQ(got.back(), '\0') << "the datagram ends with its NUL";
    unlink(out.c_str());
}
