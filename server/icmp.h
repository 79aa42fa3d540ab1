// The ICMP link: the main thread's side of the pinger (requests to ping an
// address for a domain, replies handed to the network database) and the
// pinger thread with its raw ICMP socket, joined by two in-process queues.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#define PINGER_PAYLOAD_SZ 8192
// Payload bytes carried in an echo, and the largest echo built.
#define PINGER_MAX_ECHO_PAYLOAD 128
#define PINGER_PACKET_SZ 170
// Type, code, checksum, id, sequence, 20 zero bytes, the send time and the opcode.
#define PINGER_ECHO_HDR 37
#define PINGER_QUEUE_CODE 12345
#define PINGER_STACK_SZ 320320

enum { PINGER_CMD_ECHO = 0, PINGER_CMD_STOP = 1 };
enum { S_ICMP_ECHO = 1, S_ICMP_DOM = 3 };

struct pingerRequest {
    int32_t command;
    struct in_addr to;
    uint8_t opcode;
    int32_t psize;
    char payload[PINGER_PAYLOAD_SZ];
};
#define PINGER_REQUEST_FIXED offsetof(pingerRequest, payload)

struct pingerReply {
    struct in_addr from;
    uint8_t opcode;
    int32_t rtt;
    int32_t hops;
    int32_t psize;
    char payload[PINGER_PAYLOAD_SZ];
};
#define PINGER_REPLY_FIXED offsetof(pingerReply, payload)

// The Internet checksum (RFC 1071) of len bytes.
unsigned short icmpChecksum(const void *buf, int len);
// Hops guessed from the TTL an echo reply arrived with.
int ipHops(int ttl);
// Builds an echo request into pkt (PINGER_PACKET_SZ bytes, zeroed here);
// returns its length.
int pingerBuildEcho(unsigned char *pkt, unsigned short id, unsigned short seq, const struct timeval *now,
                    int opcode, const char *payload, int len);
// Reads a received datagram: with ip_header the IPv4 header comes first and
// gives the TTL, otherwise ttl is the one received beside it. Fills *out
// and returns 1 for an echo reply carrying our id, else 0.
int pingerParseReply(const unsigned char *pkt, int len, int ip_header, int ttl, unsigned short id,
                     struct in_addr from, const struct timeval *now, pingerReply *out);

// The pinger thread's side: started once per process; joined by icmpClose.
int startPingerThread(const char *reply_queue, const char *request_queue);
void pingerJoin(void);
// The link's greeting (pinger to main) and answer (main to pinger).
extern const char pinger_greeting[10];
extern const char pinger_answer[6];

// Main thread.
void icmpOpen(void);
void icmpClose(void);
int icmpQueuePending(void);
void icmpDomainPing(struct in_addr to, const char *domain);

// Shared with the pinger thread.
extern std::atomic<int> icmp_sock;          // descriptor of the pinger's socket, -1 while none
extern std::atomic<int> pinger_raw_socket;  // its system socket, set by the pinger once open
extern std::atomic<int> pinger_state;       // 0 not started, 1 starting, 2 running
extern std::atomic<long> pinger_thread_id;  // -1 once ended
