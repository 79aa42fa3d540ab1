// DNS message codec: A and PTR queries out, answer records in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#define RFC1035_MAXHOSTNAMESZ 250
#define RFC1035_TYPE_A 1
#define RFC1035_TYPE_CNAME 5
#define RFC1035_TYPE_PTR 12
#define RFC1035_CLASS_IN 1
#define RFC1035_HEADER_SZ 12
// The id a parse reports when the message has no header to read one from.
#define RFC1035_NO_ID 0xFFFF
// Error code of a reply that cannot be parsed safely.
#define RFC1035_ERR_CORRUPT 15

struct rfc1035_answer {
    char name[RFC1035_MAXHOSTNAMESZ];
    unsigned short type;
    unsigned short _class;
    unsigned int ttl;
    unsigned short rdlength;
    // PTR: the decoded name, NUL-terminated, in a RFC1035_MAXHOSTNAMESZ
    // buffer (rdlength counts its labels); other types: the raw bytes.
    char *rdata;
};

// The last error: code and its constant text (null after a clean parse).
extern int rfc1035_errno;
extern const char *rfc1035_error_message;

// Build a query into buf (*szp in: room, out: bytes written). Returns the
// query id, or 0 when the name is refused (last error set).
unsigned short rfc1035MakeAQuery(const char *hostname, char *buf, size_t *szp);
unsigned short rfc1035MakePtrQuery(struct in_addr addr, char *buf, size_t *szp);
// A fresh id written into the first two bytes of an existing message.
unsigned short rfc1035StampQueryId(char *buf);
// Decodes a reply: the number of answers (> 0), 0 for none, or minus an
// error code. *answers gets an array in reverse message order when the
// result is > 0; *id is set as soon as the header has been read.
int rfc1035ParseAnswers(const char *buf, size_t sz, rfc1035_answer **answers,
                        unsigned short *id);
void rfc1035FreeAnswers(rfc1035_answer *answers, int n);
void rfc1035SetError(int code);
// 1 when the reply's question section is the one question of the query
// (name compared without regard to letter case, type and class equal).
int rfc1035QuestionMatches(const char *query, size_t qsz, const char *reply, size_t rsz);
