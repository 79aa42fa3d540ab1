// DNS message codec: queries built byte for byte, replies decoded from
// hand-made byte fixtures, including hostile ones.

#include "server/rfc1035.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A reply assembled byte by byte.
struct Msg {
    std::string b;

    // Keeps the low byte only, which lets u16 and u32 pass shifted values without masking them;
    // returning the message allows the calls to be chained.
    Msg &u8(unsigned v)
    {
        b.push_back((char)(v & 0xFF));
        return *this;
    }
    Msg &u16(unsigned v) { return u8(v >> 8).u8(v); }
    // High half first, as DNS wants it: a ttl of 3600, 0x0E10, becomes the bytes 00 00 0E 10.
    Msg &u32(unsigned v) { return u16(v >> 16).u16(v); }
    Msg &raw(const std::string &s)
    {
        b += s;
        return *this;
    }
    // Six 16-bit fields make 12 bytes, so the first name after the header starts at offset 12, the
    // target of ptr(12) throughout the tests. The counts are written as given, whether or not the
    // records follow.
    Msg &hdr(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns = 0,
             unsigned ar = 0)
    {
        return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // Labels of a dotted name, then the root.
    Msg &name(const std::string &dotted)
    {
        // "a.b" becomes 1 'a' 1 'b' 0, and an empty string just the root byte. Lengths are not
        // checked, so a test can also encode names that are too long.
        size_t p = 0;
        while (p < dotted.size()) {
            size_t e = dotted.find('.', p);
            if (e == std::string::npos)
                e = dotted.size();
            u8((unsigned)(e - p)).raw(dotted.substr(p, e - p));
            p = e + 1;
        }
        return u8(0);
    }
    // The two top bits mark a compression pointer and the other 14 hold the offset from the start
    // of the message: ptr(12) gives C0 0C.
    Msg &ptr(unsigned off) { return u16(0xC000 | off); }
    Msg &question(const std::string &n, unsigned type = 1) { return name(n).u16(type).u16(1); }
    // Writes all of an A record except its owner name, which the caller must append just before
    // with name or ptr.
    Msg &a(unsigned ttl, const char *dotted)
    {
        in_addr ia;
        inet_pton(AF_INET, dotted, &ia);
        u16(RFC1035_TYPE_A).u16(RFC1035_CLASS_IN).u32(ttl).u16(4);
        return raw(std::string((const char *)&ia, 4));
    }
    size_t size() const { return b.size(); }
};

// Runs one parse and owns the answers it returns, so they live as long as this object; a copy
// would free the same array twice, so it is used in place.
struct Parsed {
    int n = 0;
    unsigned short id = 0;
    rfc1035_answer *ans = nullptr;
    // The preset id differs from the ids in the messages, so a test can tell whether the parser
    // stored the id or left it alone.
    Parsed(const std::string &m, unsigned short preset = 0x1234) : id(preset)
    {
        n = rfc1035ParseAnswers(m.data(), m.size(), &ans, &id);
    }
    ~Parsed()
    {
        // A negative n is an error code and zero means no records; only a positive n comes with an
        // array to free.
        if (n > 0)
            rfc1035FreeAnswers(ans, n);
    }
    // Meant for A records, whose rdata is the four address bytes in network order and not text.
    std::string addr(int i) const
    {
        char t[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, ans[i].rdata, t, sizeof(t));
        return t;
    }
};

// The labels of a query's question, as text.
std::vector<std::string> questionLabels(const char *buf, size_t sz, size_t *end)
{
    std::vector<std::string> out;
    size_t off = RFC1035_HEADER_SZ;
    while (off < sz && buf[off]) {
        // Only plain labels are walked, without following compression pointers. The cast keeps a
        // length byte above 127 from turning negative.
        const unsigned len = (unsigned char)buf[off];
        out.emplace_back(buf + off + 1, len);
        off += 1 + len;
    }
    *end = off + 1;
    return out;
}

// Reads big-endian; without the casts a byte above 0x7F would sign-extend and spoil the upper
// bits.
unsigned get16(const char *p)
{
    return ((unsigned char)p[0] << 8) | (unsigned char)p[1];
}

}  // namespace

TEST(Rfc1035Query, AQueryHeaderAndQuestion)
{
    char buf[512];
    // sz goes in as the room in the buffer and comes back as the length of the query, so it has to
    // be reset before every call.
    size_t sz = sizeof(buf);
    const unsigned short id = rfc1035MakeAQuery("www.Example.com", buf, &sz);
    ASSERT_NE(id, 0);
    EXPECT_EQ(get16(buf), id);
    EXPECT_EQ(get16(buf + 2), 0x0100u);  // RD only
    EXPECT_EQ(get16(buf + 4), 1u);
    EXPECT_EQ(get16(buf + 6), 0u);
    EXPECT_EQ(get16(buf + 8), 0u);
    EXPECT_EQ(get16(buf + 10), 0u);
    size_t end;
    auto labels = questionLabels(buf, sz, &end);
    EXPECT_EQ(labels, (std::vector<std::string>{"www", "Example", "com"}));
    // Only type and class, two bytes each, follow the name. Here the labels take 4 + 8 + 4 bytes
    // after the 12 of the header, the root byte is at 28, end is 29 and the query is 33 bytes
    // long.
    ASSERT_EQ(end + 4, sz);
    EXPECT_EQ(get16(buf + end), 1u);
    EXPECT_EQ(get16(buf + end + 2), 1u);
}

TEST(Rfc1035Query, PtrQueryReversesTheOctets)
{
    char buf[512];
    size_t sz = sizeof(buf);
    in_addr a;
    inet_pton(AF_INET, "192.0.2.7", &a);
    ASSERT_NE(rfc1035MakePtrQuery(a, buf, &sz), 0);
    size_t end;
    auto labels = questionLabels(buf, sz, &end);
    EXPECT_EQ(labels, (std::vector<std::string>{"7", "2", "0", "192", "in-addr", "arpa"}));
    // Type 12 is PTR, the reverse lookup, and the class below is IN as for an A query.
    EXPECT_EQ(get16(buf + end), 12u);
    EXPECT_EQ(get16(buf + end + 2), 1u);
    EXPECT_EQ(end + 4, sz);
}

TEST(Rfc1035Query, NamePacking)
{
    // With the leading x this makes a label of 71 characters, which the packer cuts to the 63 that
    // a label may hold. Empty labels, from a double or a trailing dot, are left out.
    const std::string l70(70, 'a');
    struct {
        std::string name;
        std::vector<std::string> labels;
    } cases[] = {
        {"a..b.", {"a", "b"}},
        {"host.", {"host"}},
        {"x" + l70 + ".org", {("x" + l70).substr(0, 63), "org"}},
        {"9lives", {"9lives"}},
    };
    for (const auto &c : cases) {
        char buf[512];
        size_t sz = sizeof(buf);
        ASSERT_NE(rfc1035MakeAQuery(c.name.c_str(), buf, &sz), 0) << c.name;
        size_t end;
        EXPECT_EQ(questionLabels(buf, sz, &end), c.labels) << c.name;
        EXPECT_EQ(end + 4, sz) << c.name;
    }
}

TEST(Rfc1035Query, RefusedNames)
{
    // 120 labels of five characters with their dots make 600, more than the 512-byte buffer holds.
    std::string huge;
    for (int i = 0; i < 120; i++)
        huge += "abcd.";
    const char *cases[] = {"_srv.example.com", "-dash.example", "", ".lead", " sp",
                           huge.c_str()};
    for (const char *name : cases) {
        char buf[512];
        size_t sz = sizeof(buf);
        // Cleared first, so the 3 checked below must come from this call and not from the case
        // before it.
        rfc1035SetError(0);
        EXPECT_EQ(rfc1035MakeAQuery(name, buf, &sz), 0) << name;
        EXPECT_EQ(rfc1035_errno, 3) << name;
        // A refused name leaves the size as the caller set it.
        EXPECT_EQ(sz, sizeof(buf)) << name;
    }
    char buf[512];
    size_t sz = sizeof(buf);
    EXPECT_EQ(rfc1035MakeAQuery(nullptr, buf, &sz), 0);
}

TEST(Rfc1035Query, NamesTheRepliesCouldNotHoldAreRefusedAtOnce)
{
    // labels of 49 characters and dots: the decoded name is the text itself
    auto name = [](size_t length) {
        std::string n;
        while (n.size() < length)
            n += (n.empty() ? "" : ".") + std::string(49, 'a');
        // Cutting at the wanted length may leave a dot at the end, which the packer would drop. At
        // 250 the last character is such a dot, and turning it into a 'b' keeps the name at
        // exactly 250.
        n.resize(length);
        if (n.back() == '.')
            n.back() = 'b';
        return n;
    };
    // The lengths sit around RFC1035_MAXHOSTNAMESZ, and a name has to be strictly shorter than
    // that to be accepted.
    for (size_t length : {249u, 250u, 253u}) {
        const std::string n = name(length);
        char buf[512];
        size_t sz = sizeof(buf);
        rfc1035SetError(0);
        const unsigned short id = rfc1035MakeAQuery(n.c_str(), buf, &sz);
        if (length < RFC1035_MAXHOSTNAMESZ) {
            // its own reply is recognised: the question fits the decoder
            ASSERT_NE(id, 0) << length;
            std::string reply(buf, sz);
            // Setting the top bit of the third byte turns the query into a reply; the low bit is
            // the RD flag the query already carried.
            reply[2] = (char)0x81;
            EXPECT_EQ(rfc1035QuestionMatches(buf, sz, reply.data(), reply.size()), 1) << length;
        } else {
            EXPECT_EQ(id, 0) << length;
            EXPECT_EQ(rfc1035_errno, 3) << length;
        }
    }
    // a label cut to 63 counts as 63
    const std::string cut = name(180) + "." + std::string(100, 'c');
    char buf[512];
    size_t sz = sizeof(buf);
    EXPECT_NE(rfc1035MakeAQuery(cut.c_str(), buf, &sz), 0);
}

TEST(Rfc1035Query, IdsAreNeverZeroOrAllOnesAndVary)
{
    std::set<unsigned short> seen;
    char buf[512];
    // Some 17,200 different ids are to be expected from 20000 random draws out of 65534, so the
    // bound of 10000 below leaves ample room for chance.
    for (int i = 0; i < 20000; i++) {
        const unsigned short id = rfc1035StampQueryId(buf);
        ASSERT_NE(id, 0);
        ASSERT_NE(id, 0xFFFF);
        ASSERT_EQ(get16(buf), id);
        seen.insert(id);
    }
    // Random ids: a counter would give 20000 distinct values in a row,
    // a stuck generator a handful.
    EXPECT_GT(seen.size(), 10000u);
}

TEST(Rfc1035Error, Texts)
{
    // Code 15 is what the decoder reports for a message it cannot parse; 9 has no text of its own
    // and falls back to the unknown one.
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "No error condition"},
        {2, "Server Failure: The name server was unable to process this query."},
        {3, "Name Error: The domain name does not exist."},
        {5, "Refused: The name server refuses to perform the specified operation."},
        {15, "The DNS reply message is corrupt or could not be safely parsed."},
        {9, "Unknown Error"},
    };
    for (const auto &c : cases) {
        rfc1035SetError(c.code);
        EXPECT_EQ(rfc1035_errno, c.code);
        EXPECT_STREQ(rfc1035_error_message, c.text);
    }
}

TEST(Rfc1035Parse, HeaderAndRcode)
{
    // Shorter than a header: the id is left alone.
    Parsed shortMsg(std::string("\x12\x34\x81", 3), 0x4242);
    EXPECT_EQ(shortMsg.n, -15);
    EXPECT_EQ(shortMsg.id, 0x4242);

    // The rcode is the low four bits of the flags, so rcode 3 gives 0x8183. It is returned
    // negated, since positive results are record counts.
    for (unsigned rcode = 1; rcode <= 5; rcode++) {
        Msg m;
        m.hdr(0x0BAD, 0x8180 | rcode, 1, 0).question("nx.example");
        Parsed p(m.b);
        EXPECT_EQ(p.n, -(int)rcode);
        // The id is handed out even when the server reports an error, so the caller can find the
        // query that failed.
        EXPECT_EQ(p.id, 0x0BAD);
        EXPECT_EQ(rfc1035_errno, (int)rcode);
    }
    Msg nx;
    nx.hdr(7, 0x8183, 1, 0).question("nx.example");
    Parsed p(nx.b);
    EXPECT_STREQ(rfc1035_error_message, "Name Error: The domain name does not exist.");

    Msg empty;
    empty.hdr(8, 0x8180, 1, 0).question("none.example");
    Parsed e(empty.b);
    EXPECT_EQ(e.n, 0);
    EXPECT_EQ(e.ans, nullptr);
    // The parse of nx just before set the error to 3, so the zero shows that a good reply clears
    // the old error.
    EXPECT_EQ(rfc1035_errno, 0);
    EXPECT_EQ(rfc1035_error_message, nullptr);
}

TEST(Rfc1035Parse, BadQuestionSections)
{
    // 64 and 191 are the two ends of the range between the longest label, 63, and the first
    // pointer byte, 192; a length byte in that range is neither. The other cases end before the
    // questions the header announced are complete.
    struct {
        const char *what;
        Msg m;
    } cases[] = {
        {"label length 64", Msg().hdr(1, 0x8180, 1, 1).u8(64).raw(std::string(64, 'a')).u8(0)},
        {"label length 191", Msg().hdr(1, 0x8180, 1, 1).u8(191).u8(0)},
        {"name runs off the end", Msg().hdr(1, 0x8180, 1, 1).u8(3).raw("ab")},
        {"type and class cut", Msg().hdr(1, 0x8180, 1, 1).name("a.b").u16(1)},
        {"second question missing", Msg().hdr(1, 0x8180, 2, 1).question("a.b")},
    };
    for (auto &c : cases) {
        Parsed p(c.m.b);
        EXPECT_EQ(p.n, -15) << c.what;
        EXPECT_EQ(p.ans, nullptr) << c.what;
    }
}

// The decoder hands the records over last first: the answer with ttl 100, third in the message, is
// element 0.
TEST(Rfc1035Parse, AnswersInReverseOrder)
{
    Msg m;
    m.hdr(0x5555, 0x8180, 1, 3).question("multi.example");
    m.ptr(12).a(300, "10.0.0.1");
    m.ptr(12).a(200, "10.0.0.2");
    m.ptr(12).a(100, "10.0.0.3");
    Parsed p(m.b);
    ASSERT_EQ(p.n, 3);
    EXPECT_EQ(p.id, 0x5555);
    EXPECT_EQ(p.addr(0), "10.0.0.3");
    EXPECT_EQ(p.addr(1), "10.0.0.2");
    EXPECT_EQ(p.addr(2), "10.0.0.1");
    EXPECT_EQ(p.ans[0].ttl, 100u);
    EXPECT_EQ(p.ans[2].ttl, 300u);
    for (int i = 0; i < 3; i++) {
        // The owner was sent as a pointer to offset 12 and comes back as the full name of the
        // question.
        EXPECT_STREQ(p.ans[i].name, "multi.example");
        EXPECT_EQ(p.ans[i].type, RFC1035_TYPE_A);
        EXPECT_EQ(p.ans[i]._class, RFC1035_CLASS_IN);
        EXPECT_EQ(p.ans[i].rdlength, 4);
    }
}

TEST(Rfc1035Parse, TruncatedRecords)
{
    Msg base;
    base.hdr(2, 0x8180, 1, 2).question("t.example").ptr(12).a(60, "192.0.2.1");
    // A broken second record costs only itself: the first is still returned. The tails hold zero
    // bytes, so their lengths are given explicitly, and "\x05" "ab" is split because the hex
    // escape would otherwise swallow the letters.
    struct {
        const char *what;
        std::string tail;
        int n;
    } cases[] = {
        {"second record missing", "", 1},
        {"second name cut", std::string("\x05" "ab", 3), 1},
        {"second fixed part cut", std::string("\xC0\x0C\x00\x01\x00\x01", 6), 1},
        {"second rdata cut", std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x0A", 13),
         1},
    };
    for (const auto &c : cases) {
        Parsed p(base.b + c.tail);
        ASSERT_EQ(p.n, c.n) << c.what;
        EXPECT_EQ(p.addr(0), "192.0.2.1") << c.what;
    }
    // The first record already broken: nothing to hand over.
    Msg bad;
    // The record claims nine bytes of rdata where two are left, and as it is the first one the
    // whole message fails.
    bad.hdr(3, 0x8180, 1, 2).question("t.example").ptr(12).u16(1).u16(1).u32(1).u16(9).raw("ab");
    Parsed p(bad.b);
    EXPECT_EQ(p.n, -15);
    EXPECT_EQ(rfc1035_errno, 15);
}

TEST(Rfc1035Parse, HugeAnswerCountOverFewBytes)
{
    Msg m;
    // The header claims 65535 answers and the message holds one; the result is the number decoded,
    // so the announced count must not be relied on.
    m.hdr(4, 0x8180, 0, 0xFFFF).name("x").u16(1).u16(1).u32(5).u16(4).raw("abcd");
    Parsed p(m.b);
    ASSERT_EQ(p.n, 1);
    EXPECT_STREQ(p.ans[0].name, "x");
}

TEST(Rfc1035Parse, PtrRecords)
{
    Msg m;
    m.hdr(9, 0x8180, 1, 1).question("7.2.0.192.in-addr.arpa", 12);
    // Built apart so that its size can be written before it. The name takes 18 bytes in the
    // message, root included, while the decoded rdlength below is 17.
    Msg rd;
    rd.name("host.example.net");
    m.ptr(12).u16(12).u16(1).u32(3600).u16((unsigned)rd.size()).raw(rd.b);
    Parsed p(m.b);
    ASSERT_EQ(p.n, 1);
    EXPECT_EQ(p.ans[0].type, RFC1035_TYPE_PTR);
    EXPECT_STREQ(p.ans[0].rdata, "host.example.net");
    // Labels counted as length + 1: 5 + 8 + 4.
    EXPECT_EQ(p.ans[0].rdlength, 17);
    EXPECT_STREQ(p.ans[0].name, "7.2.0.192.in-addr.arpa");
}

TEST(Rfc1035Parse, PtrRdataEdges)
{
    const Msg q = Msg().hdr(10, 0x8180, 1, 1).question("1.0.0.127.in-addr.arpa", 12);
    // The name must fill its rdata exactly. "abc.de" needs 8 bytes where 3 are declared, and "ab"
    // needs 4 where 6 are declared, so both are refused; a pointer counts as its own two bytes,
    // not as the name it leads to.
    struct {
        const char *what;
        std::string rr;
        int n;
        const char *name;
    } cases[] = {
        // Empty RDATA at the end of the message.
        {"empty rdata", Msg().ptr(12).u16(12).u16(1).u32(1).u16(0).b, -15, nullptr},
        // The name runs beyond its RDATA.
        {"name longer than rdata",
         Msg().ptr(12).u16(12).u16(1).u32(1).u16(3).name("abc.de").b, -15, nullptr},
        // The name ends before the RDATA does.
        {"rdata longer than name",
         Msg().ptr(12).u16(12).u16(1).u32(1).u16(6).name("ab").u8(0).u8(0).b, -15, nullptr},
        // RDATA that is only a pointer, the last two bytes of the message.
        {"pointer ends the message", Msg().ptr(12).u16(12).u16(1).u32(1).u16(2).ptr(12).b, 1,
         "1.0.0.127.in-addr.arpa"},
        // The root name.
        {"root", Msg().ptr(12).u16(12).u16(1).u32(1).u16(1).u8(0).b, 1, ""},
    };
    for (const auto &c : cases) {
        Parsed p(q.b + c.rr);
        ASSERT_EQ(p.n, c.n) << c.what;
        // The refused cases have no name to compare, and no record to read it from.
        if (c.name) {
            EXPECT_STREQ(p.ans[0].rdata, c.name) << c.what;
        }
    }
}

// An answer whose owner name is reached through `pointers` compression
// pointers in a row, the first one in the record itself.
static std::string pointerChain(int pointers)
{
    Msg m;
    m.hdr(11, 0x8180, 0, 1);
    // The answer record takes 16 bytes: pointer 2, type 2, class 2, ttl 4, length 2 and address 4.
    // The chain therefore starts at 28.
    const unsigned rr_at = 12, chain_at = rr_at + 16;
    // chain_at: "x" and the root; then pointers, each to the one before.
    const int stored = pointers - 1;
    // The record comes before the chain, so the place of the last pointer is computed ahead. For
    // three pointers, "x" and its root fill 28 to 30, the stored pointers sit at 31 and 33, and
    // the record points to 33.
    const unsigned last = stored > 0 ? chain_at + 3 + 2 * (stored - 1) : chain_at;
    m.ptr(last).a(30, "192.0.2.9");
    m.u8(1).raw("x").u8(0);
    unsigned prev = chain_at;
    for (int i = 0; i < stored; i++) {
        const unsigned here = (unsigned)m.size();
        m.ptr(prev);
        prev = here;
    }
    return m.b;
}

// The pointer in the record and 64 more behind it are followed; the 66th is refused, which also
// bounds the work on a chain of 200.
TEST(Rfc1035Parse, PointerDepthLimit)
{
    struct {
        int pointers;
        int n;
    } cases[] = {{1, 1}, {64, 1}, {65, 1}, {66, -15}, {200, -15}};
    for (const auto &c : cases) {
        Parsed p(pointerChain(c.pointers));
        ASSERT_EQ(p.n, c.n) << c.pointers;
        if (c.n > 0) {
            EXPECT_STREQ(p.ans[0].name, "x") << c.pointers;
        }
    }
}

TEST(Rfc1035Parse, HostilePointersAndNames)
{
    const std::string l63(63, 'b');
    std::string longName;  // four 63-byte labels: 255 bytes, too long
    for (int i = 0; i < 4; i++)
        longName += (i ? "." : "") + l63;
    // Three labels of 63 with their dots make 192, and 57 more give 249.
    std::string fits;  // 249 characters: the most a name holds
    fits = l63 + "." + l63 + "." + l63 + "." + std::string(57, 'c');
    ASSERT_EQ(fits.size(), 249u);
    // With no question the record starts at offset 12, so ptr(12) points to itself and would loop
    // without a limit. 0x3FFF is the largest offset a pointer can hold, far beyond these short
    // messages.
    struct {
        const char *what;
        std::string m;
        int n;
    } cases[] = {
        {"pointer to itself", Msg().hdr(1, 0x8180, 0, 1).ptr(12).a(1, "1.2.3.4").b, -15},
        {"pointer past the end", Msg().hdr(1, 0x8180, 0, 1).ptr(0x3FFF).a(1, "1.2.3.4").b, -15},
        {"name too long", Msg().hdr(1, 0x8180, 0, 1).name(longName).a(1, "1.2.3.4").b, -15},
        {"name at the limit", Msg().hdr(1, 0x8180, 0, 1).name(fits).a(1, "1.2.3.4").b, 1},
        {"half a pointer", Msg().hdr(1, 0x8180, 0, 1).u8(0xC0).b, -15},
    };
    for (const auto &c : cases) {
        Parsed p(c.m);
        EXPECT_EQ(p.n, c.n) << c.what;
    }
    // The table checks only the count, so the longest name is parsed again to see that no
    // character of it is lost.
    Parsed at(Msg().hdr(1, 0x8180, 0, 1).name(fits).a(1, "1.2.3.4").b);
    ASSERT_EQ(at.n, 1);
    EXPECT_EQ(std::string(at.ans[0].name), fits);
}

TEST(Rfc1035Parse, OtherTypesKeepRawRdata)
{
    Msg m;
    Msg target;
    target.name("real.example");
    m.hdr(12, 0x8180, 1, 2).question("alias.example");
    m.ptr(12).u16(RFC1035_TYPE_CNAME).u16(1).u32(50).u16((unsigned)target.size()).raw(target.b);
    m.name("real.example").a(70, "198.51.100.4");
    Parsed p(m.b);
    ASSERT_EQ(p.n, 2);
    // The CNAME was first in the message, so it is last in the answers.
    EXPECT_EQ(p.ans[1].type, RFC1035_TYPE_CNAME);
    // Unlike a PTR name, this one is not decoded: all 14 bytes stay as sent, root included, so it
    // must be read by length and not as a C string.
    EXPECT_EQ(p.ans[1].rdlength, target.size());
    EXPECT_EQ(std::string(p.ans[1].rdata, p.ans[1].rdlength), target.b);
    EXPECT_EQ(p.addr(0), "198.51.100.4");
}

TEST(Rfc1035Parse, FreeAnswersIgnoresNull)
{
    // A parse without answers leaves a null array, and freeing that must do nothing.
    rfc1035FreeAnswers(nullptr, 0);
}

TEST(Rfc1035Question, MatchesOnlyItsOwnQuestion)
{
    char q[512];
    size_t qsz = sizeof(q);
    ASSERT_NE(rfc1035MakeAQuery("www.example.org", q, &qsz), 0);
    // The replies carry id 1 whatever id the query drew, so the match rests on the question alone:
    // exactly one, complete, with the same type and the same name regardless of case.
    struct {
        const char *what;
        std::string reply;
        int match;
    } cases[] = {
        {"same", Msg().hdr(1, 0x8180, 1, 0).question("www.example.org").b, 1},
        {"other case", Msg().hdr(1, 0x8180, 1, 0).question("WWW.Example.ORG").b, 1},
        {"other name", Msg().hdr(1, 0x8180, 1, 0).question("www.example.com").b, 0},
        {"other type", Msg().hdr(1, 0x8180, 1, 0).question("www.example.org", 12).b, 0},
        {"no question", Msg().hdr(1, 0x8180, 0, 0).b, 0},
        {"two questions",
         Msg().hdr(1, 0x8180, 2, 0).question("www.example.org").question("x.y").b, 0},
        {"cut", Msg().hdr(1, 0x8180, 1, 0).name("www.example.org").b, 0},
        {"short", std::string(5, '\0'), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rfc1035QuestionMatches(q, qsz, c.reply.data(), c.reply.size()), c.match)
            << c.what;
}
