// WCCP: the bucket maps, the lowest-address rule, and which I-see-you
// messages lead to an assignment sent to a router socket of the test.
#include "server/wccp.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/velkoClass.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct in_addr ip(const char *text)
{
    struct in_addr a;
    inet_aton(text, &a);
    return a;
}

std::vector<int> bucketOwners(int n)
{
    std::vector<struct in_addr> caches(n);
    for (int i = 0; i < n; i++)
        caches[i].s_addr = htonl(0x7f000001 + i);
    unsigned char out[12 + 4 * WCCP_ACTIVE_CACHES + WCCP_BUCKETS];
    int len = wccpBuildAssignment(77, caches.data(), n, out);
    EXPECT_EQ(len, 12 + 4 * n + 256);
    EXPECT_EQ(out[3], WCCP_ASSIGN_BUCKET);
    EXPECT_EQ(out[7], 77);
    EXPECT_EQ(out[11], n);
    return std::vector<int>(out + 12 + 4 * n, out + len);
}

std::string iSeeYou(uint32_t version, uint32_t change, uint32_t id, const std::vector<const char *> &caches,
                    uint32_t number_field)
{
    std::string m(20 + 44 * caches.size(), '\0');
    uint32_t f[5] = {htonl(WCCP_I_SEE_YOU), htonl(version), htonl(change), htonl(id), htonl(number_field)};
    memcpy(&m[0], f, 20);
    for (size_t i = 0; i < caches.size(); i++) {
        struct in_addr a = ip(caches[i]);
        memcpy(&m[20 + 44 * i], &a.s_addr, 4);
    }
    return m;
}

}  // namespace

TEST(Wccp, BucketMapsShareTheRemainderWithTheLast)
{
    std::vector<int> one = bucketOwners(1);
    EXPECT_EQ(one, std::vector<int>(256, 0));
    std::vector<int> three = bucketOwners(3);
    EXPECT_EQ(three[0], 0);
    EXPECT_EQ(three[84], 0);
    EXPECT_EQ(three[85], 1);
    EXPECT_EQ(three[169], 1);
    EXPECT_EQ(three[170], 2);
    EXPECT_EQ(three[255], 2);
    EXPECT_EQ(std::count(three.begin(), three.end(), 2), 86);
}

TEST(Wccp, LowestAddressWeighsTheLastOctetMost)
{
    std::vector<struct in_addr> list = {ip("10.0.0.2"), ip("9.0.0.3")};
    // 10.0.0.2 is lowest: its last octet 2 is smaller than 3
    EXPECT_TRUE(wccpLowestIp(ip("10.0.0.2"), list.data(), 2));
    EXPECT_FALSE(wccpLowestIp(ip("9.0.0.3"), list.data(), 2));
}

class WccpRouter : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        eventSetup();
        commSetup();
    }
    void SetUp() override
    {
        debugResetForTest();
        stderr_debug_level = -1;
        commSelectSetup();
        updateCurrentTime();
        router = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(WCCP_PORT);
        // the cache's fixed port must be free on this machine
        if (bind(router, (sockaddr *)&a, sizeof(a)) != 0)
            GTEST_SKIP() << "UDP port 2048 on 127.0.0.1 is taken";
        Config.wccp_router = ip("127.0.0.1");
        Config.wccp_version = 4;
        Config.wccp_incoming_address = ip("127.0.0.2");
        Config.wccp_outgoing_address = no_addr;
        wccpInit();
        wccpConnectionOpen();
        eventFreeMemory();
        eventSetup();
    }
    void TearDown() override
    {
        wccpCloseSockets();
        if (router >= 0)
            close(router);
        Config.wccp_router.s_addr = 0;
        EXPECT_EQ(fd_table.Number_FD, 0);
    }
    // What the cache sent the router since the last look: the types.
    std::vector<int> sent()
    {
        std::vector<int> types;
        unsigned char buf[2048];
        ssize_t n;
        while ((n = recv(router, buf, sizeof(buf), 0)) > 0)
            types.push_back(buf[3]);
        return types;
    }
    void deliver(const std::string &m, const char *src = "127.0.0.1")
    {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = ip(src);
        wccpHandleDatagram((const unsigned char *)m.data(), (int)m.size(), &from);
    }
    int router = -1;
};

TEST_F(WccpRouter, AssignmentsFollowTheChangeValue)
{
    // this cache (127.0.0.2 talking to 127.0.0.1) is the lowest of the two
    struct Step {
        std::string msg;
        const char *src;
        std::vector<int> sent;
    } steps[] = {
        {iSeeYou(4, 5, 9, {"127.0.0.2", "127.0.0.3"}, 2), "127.0.0.1", {WCCP_ASSIGN_BUCKET}},
        // the router has not taken it: the same change and number again
        {iSeeYou(4, 5, 9, {"127.0.0.2", "127.0.0.3"}, 2), "127.0.0.1", {WCCP_ASSIGN_BUCKET}},
        // a new change after an assignment is recorded without sending
        {iSeeYou(4, 6, 9, {"127.0.0.2", "127.0.0.3"}, 2), "127.0.0.1", {}},
        {iSeeYou(4, 7, 9, {"127.0.0.2", "127.0.0.3"}, 2), "127.0.0.1", {WCCP_ASSIGN_BUCKET}},
        // ignored: another source, another version, 0 or 33 caches
        {iSeeYou(4, 8, 9, {"127.0.0.2"}, 1), "127.0.0.9", {}},
        {iSeeYou(3, 8, 9, {"127.0.0.2"}, 1), "127.0.0.1", {}},
        {iSeeYou(4, 8, 9, {}, 0), "127.0.0.1", {}},
        {iSeeYou(4, 8, 9, {"127.0.0.2"}, 33), "127.0.0.1", {}},
        // a lower cache in the list: someone else assigns
        {iSeeYou(4, 8, 9, {"127.0.0.2", "127.0.0.1"}, 2), "127.0.0.1", {}},
    };
    int i = 0;
    for (const Step &s : steps) {
        deliver(s.msg, s.src);
        EXPECT_EQ(sent(), s.sent) << "step " << i;
        i++;
    }
}
