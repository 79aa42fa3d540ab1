// The echo packets of the pinger: checksum, layout and cut, and the
// reading of replies (IP header length, TTL to hops, our id only).
#include "server/icmp.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

struct timeval at(long sec, long usec)
{
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

// An echo reply as the kernel hands a raw socket: an IP header of hlen
// bytes with the TTL, then our echo turned into a reply.
std::string replyDatagram(const unsigned char *echo, int len, int hlen, int ttl, unsigned short id)
{
    std::string d(hlen, '\0');
    d[0] = (char)(0x40 | (hlen / 4));
    d[8] = (char)ttl;
    std::string icmp((const char *)echo, len);
    icmp[0] = 0;
    uint16_t v = htons(id);
    memcpy(&icmp[4], &v, 2);
    return d + icmp;
}

}  // namespace

TEST(Icmp, ChecksumIsTheInternetChecksum)
{
    // RFC 1071's example bytes sum to 0xddf2; the checksum is its complement
    const unsigned char bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(icmpChecksum(bytes, sizeof(bytes)), (unsigned short)~0xddf2);
    // an odd byte counts as the high half of a last word
    const unsigned char odd[] = {0x01};
    EXPECT_EQ(icmpChecksum(odd, 1), (unsigned short)~0x0100);
    unsigned char pkt[PINGER_PACKET_SZ];
    struct timeval now = at(1000, 5);
    int n = pingerBuildEcho(pkt, 0x1234, 7, &now, S_ICMP_DOM, "example.com", 11);
    EXPECT_EQ(icmpChecksum(pkt, n), 0) << "a message with its checksum sums to all ones";
}

TEST(Icmp, EchoLayoutAndPayloadCut)
{
    unsigned char pkt[PINGER_PACKET_SZ];
    struct timeval now = at(1000, 5);
    std::string longname(300, 'a');
    struct Case {
        int len;
        int expect;
    } cases[] = {{11, PINGER_ECHO_HDR + 11}, {300, PINGER_ECHO_HDR + 128}, {0, PINGER_ECHO_HDR}, {-4, PINGER_ECHO_HDR}};
    for (const Case &c : cases) {
        int n = pingerBuildEcho(pkt, 0x1234, 7, &now, S_ICMP_DOM, longname.c_str(), c.len);
        EXPECT_EQ(n, c.expect) << c.len;
        EXPECT_LE(n, PINGER_PACKET_SZ);
        EXPECT_EQ(pkt[0], 8);
        EXPECT_EQ(pkt[4], 0x12);
        EXPECT_EQ(pkt[5], 0x34);
        EXPECT_EQ(pkt[36], S_ICMP_DOM);
    }
}

TEST(Icmp, HopsFromTheTtl)
{
    struct Case {
        int ttl, hops;
    } cases[] = {{52, 11}, {64, 1}, {250, 6}, {32, 1}, {62, 1}, {128, 1}, {120, 9}, {192, 1}, {255, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(ipHops(c.ttl), c.hops) << c.ttl;
}

TEST(Icmp, RepliesAreReadPastTheIpHeaderAndFilteredById)
{
    unsigned char pkt[PINGER_PACKET_SZ];
    struct timeval sent = at(1000, 0), now = at(1000, 250000);
    int n = pingerBuildEcho(pkt, 0x4242, 1, &sent, S_ICMP_DOM, "example.com", 11);
    struct in_addr from;
    from.s_addr = htonl(0x7f000001);
    pingerReply r;
    // a header with options (0x46) puts the message 24 bytes in
    for (int hlen : {20, 24}) {
        std::string d = replyDatagram(pkt, n, hlen, 52, 0x4242);
        memset(&r, 0x55, sizeof(r));
        ASSERT_EQ(pingerParseReply((const unsigned char *)d.data(), (int)d.size(), 1, 0, 0x4242, from, &now, &r), 1);
        EXPECT_EQ(r.opcode, S_ICMP_DOM);
        EXPECT_EQ(r.rtt, 250);
        EXPECT_EQ(r.hops, 11);
        EXPECT_EQ(r.from.s_addr, from.s_addr);
        // too short to hold the echo data: dropped
        EXPECT_EQ(pingerParseReply((const unsigned char *)d.data(), hlen + PINGER_ECHO_HDR - 1, 1, 0, 0x4242, from,
                                   &now, &r),
                  0);
    }
    std::string other = replyDatagram(pkt, n, 20, 52, 0x9999);
    EXPECT_EQ(pingerParseReply((const unsigned char *)other.data(), (int)other.size(), 1, 0, 0x4242, from, &now, &r), 0);
    // a datagram socket gives the message alone and the TTL beside it
    std::string d = replyDatagram(pkt, n, 20, 0, 0x4242).substr(20);
    ASSERT_EQ(pingerParseReply((const unsigned char *)d.data(), (int)d.size(), 0, 64, 0x4242, from, &now, &r), 1);
    EXPECT_EQ(r.hops, 1);
}
