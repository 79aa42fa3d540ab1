// DNS message codec: builds A and PTR queries and decodes replies into
// answer records. Every length and offset read from a reply is checked
// against the message before use; a bad reply is error 15, never a crash.

#include "server/rfc1035.h"

#include "core/debug.h"
#include "core/util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Converts between DNS messages in wire form and host structures: queries are packed into the
// caller's buffer, replies are unpacked into an allocated array. Building runs from
// rfc1035MakeAQuery or rfc1035MakePtrQuery through rfc1035MakeQuery, which packs a header and one
// question. rfc1035ParseAnswers steps over the questions and unpacks one record after another; its
// array goes back to rfc1035FreeAnswers. The unpack helpers share a cursor, *off, which they move
// past what they read, and they return 0 for success and 1 for failure. The last error sits in two
// globals that later calls overwrite.
struct rfc1035_header {
    unsigned short id;
    // How bit fields lie in memory is up to the compiler, so the struct is not copied to or from a
    // message as a block; the shifts in rfc1035HeaderPack and rfc1035HeaderUnpack place each
    // value.
    unsigned int qr : 1;
    unsigned int opcode : 4;
    unsigned int aa : 1;
    unsigned int tc : 1;
    unsigned int rd : 1;
    unsigned int ra : 1;
    unsigned int rcode : 4;
    unsigned short qdcount;
    unsigned short ancount;
    unsigned short nscount;
    unsigned short arcount;
};

static unsigned short rfc1035NewId(void);
static size_t rfc1035HeaderPack(char *buf, size_t sz, const rfc1035_header *h);
static void rfc1035HeaderUnpack(const unsigned char *buf, rfc1035_header *h);
static size_t rfc1035NamePack(char *buf, size_t sz, const char *name);
static size_t rfc1035QuestionPack(char *buf, size_t sz, const char *name, unsigned short type,
                                  unsigned short _class);
static int rfc1035NameUnpack(const unsigned char *buf, size_t sz, size_t *off, char *name,
                             size_t ns, unsigned short *rdlength);
static int rfc1035RRUnpack(const unsigned char *buf, size_t sz, size_t *off, rfc1035_answer *rr);
static int rfc1035QuestionUnpack(const unsigned char *buf, size_t sz, size_t *off, char *name,
                                 unsigned short *type, unsigned short *_class);

// Error texts by code; codes missing here are "Unknown Error".
static const struct {
    int code;
    const char *text;
} rfc1035_error_table[] = {
    {0, "No error condition"},
    {1, "Format Error: The name server was unable to interpret the query."},
    {2, "Server Failure: The name server was unable to process this query."},
    {3, "Name Error: The domain name does not exist."},
    {4, "Not Implemented: The name server does not support the requested kind of query."},
    {5, "Refused: The name server refuses to perform the specified operation."},
    {RFC1035_ERR_CORRUPT, "The DNS reply message is corrupt or could not be safely parsed."},
};

// Applied to the first character of a host name alone; the later ones are not compared with this
// set.
static const char *const rfc1035_first_chars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Deepest chain of compression pointers a name may follow.
#define RFC1035_MAX_PTR_DEPTH 64
// A label's length byte has its top two bits clear, which leaves 63 as the largest length; 192 and
// above marks a pointer.
#define RFC1035_MAXLABELSZ 63
// Smallest resource record: a root owner name and the ten fixed bytes.
#define RFC1035_MIN_RR_SZ 11

int rfc1035_errno = 0;
const char *rfc1035_error_message = nullptr;

void rfc1035SetError(int code)
{
    rfc1035_errno = code;
    // Set before the search, so a code outside the table still gets a text. The texts are
    // constants and are not freed.
    rfc1035_error_message = "Unknown Error";
    for (const auto &e : rfc1035_error_table)
        if (e.code == code)
            rfc1035_error_message = e.text;
}

// Ids are drawn at random, so that an off-path sender cannot guess the
// next one; 0 (builder failure) and 0xFFFF (no id read) never occur.
static unsigned short rfc1035NewId(void)
{
    // The draw gives 0 to 0xFFFD, so adding 1 yields 1 to 0xFFFE.
    return (unsigned short)(1 + arc4random_uniform(0xFFFE));
}

// Stores the high byte first, as the wire wants it, whatever the byte order or alignment of the
// host: 0x0102 becomes the bytes 01 02.
static void put16(char *p, unsigned short v)
{
    p[0] = (char)(v >> 8);
    p[1] = (char)(v & 0xFF);
}

static unsigned short get16(const unsigned char *p)
{
    return (unsigned short)((p[0] << 8) | p[1]);
}

static unsigned int get32(const unsigned char *p)
{
    // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 128 or
    // more would be shifted into the sign bit.
    return ((unsigned int)p[0] << 24) | ((unsigned int)p[1] << 16) | ((unsigned int)p[2] << 8) |
           (unsigned int)p[3];
}

static size_t rfc1035HeaderPack(char *buf, size_t sz, const rfc1035_header *h)
{
    velko_assert(sz >= RFC1035_HEADER_SZ);
    // The flags are gathered in one 16-bit word, highest bit first. A query with just rd set gives
    // 0x0100.
    unsigned short flags = 0;
    flags |= (unsigned short)(h->qr << 15);
    flags |= (unsigned short)(h->opcode << 11);
    flags |= (unsigned short)(h->aa << 10);
    flags |= (unsigned short)(h->tc << 9);
    flags |= (unsigned short)(h->rd << 8);
    flags |= (unsigned short)(h->ra << 7);
    flags |= (unsigned short)h->rcode;
    put16(buf + 0, h->id);
    put16(buf + 2, flags);
    put16(buf + 4, h->qdcount);
    put16(buf + 6, h->ancount);
    put16(buf + 8, h->nscount);
    put16(buf + 10, h->arcount);
    return RFC1035_HEADER_SZ;
}

static void rfc1035HeaderUnpack(const unsigned char *buf, rfc1035_header *h)
{
    // Reads twelve bytes unchecked; the caller must have compared the message size with
    // RFC1035_HEADER_SZ.
    h->id = get16(buf);
    // For example 0x8183 splits into qr 1, rd 1, ra 1 and rcode 3, with the other flags 0.
    const unsigned short flags = get16(buf + 2);
    h->qr = (flags >> 15) & 1;
    h->opcode = (flags >> 11) & 0xF;
    h->aa = (flags >> 10) & 1;
    h->tc = (flags >> 9) & 1;
    h->rd = (flags >> 8) & 1;
    h->ra = (flags >> 7) & 1;
    h->rcode = flags & 0xF;
    h->qdcount = get16(buf + 4);
    h->ancount = get16(buf + 6);
    h->nscount = get16(buf + 8);
    h->arcount = get16(buf + 10);
}

// Labels without compression; empty pieces are skipped and long ones cut.
// Returns the bytes written, or 0 when the name does not fit.
static size_t rfc1035NamePack(char *buf, size_t sz, const char *name)
{
    // Each label is written as a length byte and its characters, and a zero byte ends the name:
    // "ab.c" becomes 2 a b 1 c 0, six bytes.
    size_t off = 0;
    const char *p = name;
    while (*p) {
        const size_t piece = strcspn(p, ".");
        if (piece > 0) {
            const size_t len = piece > RFC1035_MAXLABELSZ ? RFC1035_MAXLABELSZ : piece;
            // Using >= keeps one byte free behind the label for the closing zero.
            if (off + 1 + len >= sz)
                return 0;
            buf[off++] = (char)len;
            memcpy(buf + off, p, len);
            velko_assert(memchr(buf + off, '.', len) == nullptr);
            off += len;
        }
        // Steps over the whole piece, including what was cut off beyond 63 characters; otherwise
        // the rest would come out as another label.
        p += piece;
        if (*p == '.')
            p++;
    }
    if (off + 1 > sz)
        return 0;
    buf[off++] = 0;
    return off;
}

static size_t rfc1035QuestionPack(char *buf, size_t sz, const char *name, unsigned short type,
                                  unsigned short _class)
{
    size_t off = rfc1035NamePack(buf, sz, name);
    // The name ends at off; type and class need four bytes more.
    if (off == 0 || off + 4 > sz)
        return 0;
    put16(buf + off, type);
    put16(buf + off + 2, _class);
    return off + 4;
}

// The length of the name as a reply gives it back (labels cut to 63, dots
// between them): a reply names it in its question and answers, and a name
// the decoder's buffer cannot hold could never be matched to its query.
static size_t rfc1035DecodedLength(const char *name)
{
    // Counts characters and separating dots without a terminator, so "a..b" gives 3, the same as
    // "a.b".
    size_t total = 0;
    for (const char *p = name; *p;) {
        const size_t piece = strcspn(p, ".");
        if (piece > 0)
            total += (total ? 1 : 0) + (piece > RFC1035_MAXLABELSZ ? RFC1035_MAXLABELSZ : piece);
        p += piece;
        if (*p == '.')
            p++;
    }
    return total;
}

static unsigned short rfc1035MakeQuery(const char *name, unsigned short type, char *buf,
                                       size_t *szp)
{
    // The decoder's buffer also holds a NUL, so 249 characters pass and 250 are refused.
    if (rfc1035DecodedLength(name) >= RFC1035_MAXHOSTNAMESZ) {
        rfc1035SetError(3);
        return 0;
    }
    rfc1035_header h;
    // Zeroing leaves qr and opcode at 0, which marks a standard query, and the three record counts
    // at 0.
    memset(&h, 0, sizeof(h));
    h.id = rfc1035NewId();
    h.rd = 1;
    h.qdcount = 1;
    // *szp is read here and written on success alone, so after a refusal it still holds the room.
    const size_t room = *szp;
    velko_assert(room >= RFC1035_HEADER_SZ);
    size_t off = rfc1035HeaderPack(buf, room, &h);
    const size_t q = rfc1035QuestionPack(buf + off, room - off, name, type, RFC1035_CLASS_IN);
    if (q == 0) {
        // The name comes from outside: refuse one that cannot fit.
        rfc1035SetError(3);
        return 0;
    }
    off += q;
    velko_assert(off <= room);
    *szp = off;
    return h.id;
}

unsigned short rfc1035MakeAQuery(const char *hostname, char *buf, size_t *szp)
{
    // The empty string must be caught before strchr, which would find the terminating NUL of the
    // set and let it through.
    if (hostname == nullptr || hostname[0] == '\0' ||
        strchr(rfc1035_first_chars, hostname[0]) == nullptr) {
        rfc1035SetError(3);
        return 0;
    }
    return rfc1035MakeQuery(hostname, RFC1035_TYPE_A, buf, szp);
}

unsigned short rfc1035MakePtrQuery(struct in_addr addr, char *buf, size_t *szp)
{
    const unsigned char *o = (const unsigned char *)&addr.s_addr;
    // The longest text, with four three-digit numbers, takes 30 bytes with its NUL.
    char rev[32];
    snprintf(rev, sizeof(rev), "%u.%u.%u.%u.in-addr.arpa.", o[3], o[2], o[1], o[0]);
    return rfc1035MakeQuery(rev, RFC1035_TYPE_PTR, buf, szp);
}

unsigned short rfc1035StampQueryId(char *buf)
{
    // Changes the first two bytes and nothing else, so a packed query can carry a new id without
    // being built again.
    const unsigned short id = rfc1035NewId();
    put16(buf, id);
    return id;
}

// Appends "label." pieces at name[*no]; no NUL. 0 on success, 1 on failure.
static int rfc1035NameUnpackRaw(const unsigned char *buf, size_t sz, size_t *off, char *name,
                                int ns, int *no, unsigned short *rdlength, int depth)
{
    // Takes one label per round until the zero byte or a pointer. *no counts what is in name and
    // is carried through the recursion, so the space limit covers the labels from every pointer
    // target together.
    for (;;) {
        if (*off >= sz)
            return 1;
        const unsigned int c = buf[*off];
        if (c >= 192) {
            // A pointer may lead back to itself or to an earlier one; the depth limit ends such a
            // loop.
            if (depth > RFC1035_MAX_PTR_DEPTH)
                return 1;
            // Both bytes of the pointer must lie within the message.
            if (*off + 2 > sz)
                return 1;
            // The low 14 bits are an offset from the start of the message: 0xC00C points to 12,
            // the first byte after the header.
            size_t target = get16(buf + *off) & 0x3FFF;
            *off += 2;
            if (target >= sz)
                return 1;
            // The target is a local cursor, so the caller's *off stays just behind the two pointer
            // bytes, where the next field begins.
            return rfc1035NameUnpackRaw(buf, sz, &target, name, ns, no, rdlength, depth + 1);
        }
        // Length bytes from 64 to 191 are neither a label nor a pointer.
        if (c >= 64)
            return 1;
        (*off)++;
        if (c == 0)
            return 0;
        const int len = (int)c;
        // The label and its dot must both fit. With ns 250 and 240 bytes used, a label of 9 fills
        // the buffer exactly and one of 10 fails.
        if (len > ns - *no - 1)
            return 1;
        // A label can't be the last thing in the message; at least the ending zero byte has to
        // follow, hence >=.
        if (*off + len >= sz)
            return 1;
        memcpy(name + *no, buf + *off, len);
        *no += len;
        name[(*no)++] = '.';
        *off += len;
        if (rdlength)
            *rdlength = (unsigned short)(*rdlength + len + 1);
    }
}

static int rfc1035NameUnpack(const unsigned char *buf, size_t sz, size_t *off, char *name,
                             size_t ns, unsigned short *rdlength)
{
    velko_assert(ns > 0 && ns <= RFC1035_MAXHOSTNAMESZ);
    int no = 0;
    if (rfc1035NameUnpackRaw(buf, sz, off, name, (int)ns, &no, rdlength, 0))
        return 1;
    // The last dot becomes the terminator; the root is the empty string.
    if (no > 0)
        name[no - 1] = '\0';
    else
        name[0] = '\0';
    return 0;
}

static int rfc1035RRUnpack(const unsigned char *buf, size_t sz, size_t *off, rfc1035_answer *rr)
{
    if (rfc1035NameUnpack(buf, sz, off, rr->name, sizeof(rr->name), nullptr))
        return 1;
    // Type, class, ttl and data length follow the owner name, ten bytes in all.
    if (*off + 10 > sz)
        return 1;
    rr->type = get16(buf + *off);
    rr->_class = get16(buf + *off + 2);
    rr->ttl = get32(buf + *off + 4);
    const unsigned short rdlength = get16(buf + *off + 8);
    *off += 10;
    if (*off + rdlength > sz)
        return 1;
    if (rr->type == RFC1035_TYPE_PTR) {
        char *name = (char *)xcalloc(1, RFC1035_MAXHOSTNAMESZ);
        // A second cursor reads the name, since *off must later move by the stated length and not
        // by the decoded one.
        size_t poff = *off;
        // The unpacker adds to this count, so it has to start at zero. A name "ab.c" ends with 5,
        // one for each character and one per label; the root ends with 0.
        rr->rdlength = 0;
        // The name must fill the data exactly. One that stops short or runs past the stated length
        // is refused, and its buffer is freed here because rr does not hold it yet.
        if (rfc1035NameUnpack(buf, sz, &poff, name, RFC1035_MAXHOSTNAMESZ, &rr->rdlength) ||
            poff != *off + rdlength) {
            xfree(name);
            return 1;
        }
        rr->rdata = name;
    } else {
        // Empty data still gets a one-byte block. No length is demanded by type, so a reader of
        // the bytes must go by rdlength.
        rr->rdata = (char *)xmalloc(rdlength ? rdlength : 1);
        memcpy(rr->rdata, buf + *off, rdlength);
        rr->rdlength = rdlength;
    }
    *off += rdlength;
    return 0;
}

int rfc1035ParseAnswers(const char *cbuf, size_t sz, rfc1035_answer **answers, unsigned short *id)
{
    const unsigned char *buf = (const unsigned char *)cbuf;
    *answers = nullptr;
    if (sz < RFC1035_HEADER_SZ) {
        rfc1035SetError(RFC1035_ERR_CORRUPT);
        return -RFC1035_ERR_CORRUPT;
    }
    rfc1035_header h;
    rfc1035HeaderUnpack(buf, &h);
    *id = h.id;
    rfc1035_errno = 0;
    rfc1035_error_message = nullptr;
    // Tested after the id is stored, so the caller can tell which query an error reply belongs to.
    if (h.rcode) {
        rfc1035SetError((int)h.rcode);
        return -(int)h.rcode;
    }
    size_t off = RFC1035_HEADER_SZ;
    // Questions are skipped without decoding: their names are stepped over label by label, and
    // pointers are not followed.
    for (unsigned int i = 0; i < h.qdcount; i++) {
        for (;;) {
            if (off >= sz) {
                rfc1035SetError(RFC1035_ERR_CORRUPT);
                return -RFC1035_ERR_CORRUPT;
            }
            const unsigned int c = buf[off];
            if (c >= 192) {
                // A pointer ends a name, so two bytes finish it. That both exist is covered by the
                // size test after the type and class.
                off += 2;
                break;
            }
            if (c >= 64) {
                rfc1035SetError(RFC1035_ERR_CORRUPT);
                return -RFC1035_ERR_CORRUPT;
            }
            off += 1 + c;
            if (c == 0)
                break;
        }
        // Type and class of the question, two bytes each.
        off += 4;
        if (off > sz) {
            rfc1035SetError(RFC1035_ERR_CORRUPT);
            return -RFC1035_ERR_CORRUPT;
        }
    }
    if (h.ancount == 0)
        return 0;
    // The count is the sender's word; the bytes left bound how many
    // records can really be there.
    size_t slots = h.ancount;
    // With 45 bytes left there is room for at most 4 records, even if the header claims 60000,
    // which keeps the allocation in proportion to the message.
    const size_t fit = (sz - off) / RFC1035_MIN_RR_SZ;
    if (slots > fit)
        slots = fit;
    rfc1035_answer *recs =
        slots ? (rfc1035_answer *)xcalloc(slots, sizeof(rfc1035_answer)) : nullptr;
    size_t k = 0;
    while (k < slots && off < sz) {
        // A bad record ends the loop but keeps those before it; the result is then their number,
        // and no error is set.
        if (rfc1035RRUnpack(buf, sz, &off, &recs[k])) {
            // Clears the half-filled slot. A failed unpack leaves no data block in it, so nothing
            // is lost.
            memset(&recs[k], 0, sizeof(recs[k]));
            break;
        }
        k++;
    }
    // The header promised answers but not one could be read, which differs from the plain 0
    // returned for an empty answer section.
    if (k == 0) {
        xfree(recs);
        rfc1035SetError(RFC1035_ERR_CORRUPT);
        return -RFC1035_ERR_CORRUPT;
    }
    // Handed over last record first.
    for (size_t i = 0; i < k / 2; i++) {
        // Swaps from both ends towards the middle; with 3 records the first and last change places
        // and the second stays.
        rfc1035_answer t = recs[i];
        recs[i] = recs[k - 1 - i];
        recs[k - 1 - i] = t;
    }
    *answers = recs;
    return (int)k;
}

void rfc1035FreeAnswers(rfc1035_answer *answers, int n)
{
    if (answers == nullptr)
        return;
    // n must be the count rfc1035ParseAnswers returned, since each slot below it owns one data
    // block.
    velko_assert(n > 0);
    for (int i = 0; i < n; i++)
        xfree(answers[i].rdata);
    xfree(answers);
}

static int rfc1035QuestionUnpack(const unsigned char *buf, size_t sz, size_t *off, char *name,
                                 unsigned short *type, unsigned short *_class)
{
    if (rfc1035NameUnpack(buf, sz, off, name, RFC1035_MAXHOSTNAMESZ, nullptr))
        return 1;
    if (*off + 4 > sz)
        return 1;
    *type = get16(buf + *off);
    *_class = get16(buf + *off + 2);
    *off += 4;
    return 0;
}

int rfc1035QuestionMatches(const char *query, size_t qsz, const char *reply, size_t rsz)
{
    const unsigned char *q = (const unsigned char *)query;
    const unsigned char *r = (const unsigned char *)reply;
    if (qsz < RFC1035_HEADER_SZ || rsz < RFC1035_HEADER_SZ)
        return 0;
    // Exactly one question on each side; anything else counts as no match.
    if (get16(q + 4) != 1 || get16(r + 4) != 1)
        return 0;
    char qname[RFC1035_MAXHOSTNAMESZ], rname[RFC1035_MAXHOSTNAMESZ];
    unsigned short qtype, qclass, rtype, rclass;
    size_t qoff = RFC1035_HEADER_SZ, roff = RFC1035_HEADER_SZ;
    // Both names are fully decoded before comparison, so a compressed name matches the same name
    // written out.
    if (rfc1035QuestionUnpack(q, qsz, &qoff, qname, &qtype, &qclass))
        return 0;
    if (rfc1035QuestionUnpack(r, rsz, &roff, rname, &rtype, &rclass))
        return 0;
    return qtype == rtype && qclass == rclass && strcasecmp(qname, rname) == 0;
}
