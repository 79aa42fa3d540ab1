// ICP (versions 2 and 3 over UDP): the sockets, the message codec, sending
// with a retry queue, the receive loop, the answers to other caches' queries
// and the ring of query keys that lets replies find their entry.
#pragma once

#include "store/store_key_md5.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#define ICP_OPCODE_TABLE(X)          \
    X(ICP_INVALID, "ICP_INVALID")    \
    X(ICP_QUERY, "ICP_QUERY")        \
    X(ICP_HIT, "ICP_HIT")            \
    X(ICP_MISS, "ICP_MISS")          \
    X(ICP_ERR, "ICP_ERR")            \
    X(ICP_SEND, "ICP_SEND")          \
    X(ICP_SENDA, "ICP_SENDA")        \
    X(ICP_DATABEG, "ICP_DATABEG")    \
    X(ICP_DATA, "ICP_DATA")          \
    X(ICP_DATAEND, "ICP_DATAEND")    \
    X(ICP_SECHO, "ICP_SECHO")        \
    X(ICP_DECHO, "ICP_DECHO")        \
    X(ICP_NOTIFY, "ICP_NOTIFY")      \
    X(ICP_INVALIDATE, "ICP_INVALIDATE") \
    X(ICP_DELETE, "ICP_DELETE")      \
    X(ICP_UNUSED15, "ICP_UNUSED15")  \
    X(ICP_UNUSED16, "ICP_UNUSED16")  \
    X(ICP_UNUSED17, "ICP_UNUSED17")  \
    X(ICP_UNUSED18, "ICP_UNUSED18")  \
    X(ICP_UNUSED19, "ICP_UNUSED19")  \
    X(ICP_UNUSED20, "ICP_UNUSED20")  \
    X(ICP_MISS_NOFETCH, "ICP_MISS_NOFETCH") \
    X(ICP_DENIED, "ICP_DENIED")      \
    X(ICP_HIT_OBJ, "ICP_HIT_OBJ")    \
    X(ICP_END, "ICP_END")

enum icp_opcode {
#define ICP_OPCODE_ENUM(NAME, TEXT) NAME,
    ICP_OPCODE_TABLE(ICP_OPCODE_ENUM)
#undef ICP_OPCODE_ENUM
};

extern const char *const icp_opcode_str[ICP_END + 1];
// The opcode's name; "ICP_END" for values beyond the table.
const char *icpOpcodeName(int opcode);

#define ICP_VERSION_2 2
#define ICP_VERSION_3 3
#define ICP_VERSION_CURRENT ICP_VERSION_2
#define ICP_FLAG_SRC_RTT 0x40000000u
#define ICP_HEADER_SIZE 20
#define ICP_QUERY_HEADER_SIZE 24
// Datagrams are read into a buffer this large (plus a terminating NUL).
#define ICP_RECV_BUF 16383
#define ICP_KEY_RING 8192

// The message header, fields in host order.
struct icp_common_t {
    uint8_t opcode;
    uint8_t version;
    uint16_t length;
    uint32_t reqnum;
    uint32_t flags;
    uint32_t pad;
    uint32_t shostid;  // network order, as it came
};

// Outcomes of icpParseMessage.
enum {
    ICP_PARSE_OK = 0,
    ICP_PARSE_TOO_SMALL = -1,    // shorter than the header
    ICP_PARSE_BAD_VERSION = -2,  // neither 2 nor 3
    ICP_PARSE_BAD_LENGTH = -3,   // length field differs from the datagram
    ICP_PARSE_SHORT_QUERY = -4   // a query without room for its requester field and URL
};

// Decodes a datagram of len bytes; buf must hold a NUL at buf[len]. On
// ICP_PARSE_OK *url points at the NUL-terminated URL inside buf (the bytes
// after the header, or after the requester field of a query).
int icpParseMessage(const char *buf, size_t len, icp_common_t *header, const char **url);

// A new message (xmalloc'd; icpUdpSend frees it) of the given opcode.
char *icpBuildMessage(int opcode, uint32_t flags, const char *url, int reqnum, uint32_t pad);
// Sends a message built above; returns the send result (negative on failure).
int icpUdpSend(int fd, const struct sockaddr_in *to, char *msg, int logcode, long delay_usec);

int icpSetQueryKey(const cache_key *key);
const cache_key *icpGetQueryKey(const char *url, int reqnum);

void icpConnectionsOpen(void);
void icpIncomingClose(void);
void icpOutgoingClose(void);
// The read handler of both sockets.
void icpHandleUdp(int fd, void *data);
// Handles one datagram as the read handler does after receiving it (tests).
void icpHandleDatagram(int fd, char *buf, int len, const struct sockaddr_in *from);

extern int theInIcpConnection;
extern int theOutIcpConnection;
extern struct in_addr theOutICPAddr;
// On until a neighbour answers with request number 0.
extern int neighbors_do_private_keys;

// Sends waiting in the queue (tests); the statistics count the queued
// and the dropped ones.
int icpQueueLength(void);
