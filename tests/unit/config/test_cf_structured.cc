// Structured configuration values: header_access and header_replace rules
// and the filter they drive, tcp_outgoing_tos and tcp_outgoing_address and
// the choice forwarding makes from them (the TOS read back from a socket),
// and reply_body_max_size lines; each parsed, dumped and freed.
#include "acl_test_env.h"

#include "config/cache_cf.h"
#include "core/Packer.h"
#include "core/comm.h"
#include "core/globals.h"
#include "core/velkoClass.h"
#include "http/HttpHeaderTools.h"
#include "http/client_side.h"
#include "platform/velko_build.h"
#include "server/forward.h"

#include <gmock/gmock.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

using testing::HasSubstr;

namespace {

// Feeds configuration lines to the parsers through the global Config, so what a test sets up stays
// until TearDown or the test itself frees it.
class Structured : public acl_test::AclTest {
protected:
    // The socket test needs the comm layer's descriptor table, which has to exist before comm_open
    // is called.
    static void SetUpTestSuite() { commSetup(); }

    void TearDown() override
    {
        // Access rules and replacements share the one structure in Config.header_access, and each
        // call drops its own half, so both are needed to empty it. Some tests free a list
        // themselves, so these calls must accept an empty one. The rules refer to ACLs and
        // therefore go before the base class tears down.
        free_http_header_access(&Config.header_access);
        free_http_header_replace(&Config.header_access);
        free_acl_tos(&Config.tcp_outgoing_tos);
        free_acl_address(&Config.tcp_outgoing_address);
        free_body_size(&Config.reply_body_max_size);
        AclTest::TearDown();
    }

    void lines(const std::string &text)
    {
        // The table maps each keyword to its parser; header_replace deliberately parses into
        // header_access, where the rule for the same field lives. The acl lines in the tests have
        // no entry here and rely on feed itself.
        feed(text, {
                       {"header_access", [] { parse_http_header_access(&Config.header_access); }},
                       {"header_replace", [] { parse_http_header_replace(&Config.header_access); }},
                       {"tcp_outgoing_tos", [] { parse_acl_tos(&Config.tcp_outgoing_tos); }},
                       {"tcp_outgoing_address", [] { parse_acl_address(&Config.tcp_outgoing_address); }},
                       {"reply_body_max_size", [] { parse_body_size(&Config.reply_body_max_size); }},
                   });
    }

    static std::string dumpAll()
    {
        // The order of these calls fixes the order of the expected strings in the tests: access
        // rules, replacements, TOS, addresses, body sizes.
        return dumpedWith([](StoreEntry *e) {
            dump_http_header_access(e, "header_access", Config.header_access);
            dump_http_header_replace(e, "header_replace", Config.header_access);
            dump_acl_tos(e, "tcp_outgoing_tos", Config.tcp_outgoing_tos);
            dump_acl_address(e, "tcp_outgoing_address", Config.tcp_outgoing_address);
            dump_body_size(e, "reply_body_max_size", Config.reply_body_max_size);
        });
    }

    // The request header as the filter leaves it for a client.
    std::string filtered(const std::string &block, const char *client)
    {
        HttpHeader h;
        httpHeaderInitFor(&h, hoRequest);
        EXPECT_EQ(httpHeaderParseFields(&h, block.data(), block.data() + block.size()), 1);
        // The request carries the client's address, which is what the src ACLs in the rules are
        // matched against.
        httpHeaderFilterByAccess(&h, request("http://origin.test/", client));
        MemBuf mb;
        memBufDefInit(&mb);
        Packer p;
        packerBindMemBuf(&p, &mb);
        httpHeaderPackTo(&h, &p);
        packerRelease(&p);
        std::string s(mb.buf ? mb.buf : "", mb.size);
        memBufClean(&mb);
        // The filter removes and rewrites fields, so the header's running length has to follow. A
        // mismatch with the packed size means that a change was made without adjusting len.
        EXPECT_EQ(h.len, (int)s.size());
        httpHeaderClean(&h);
        return s;
    }
};

using StructuredDeathTest = Structured;

}  // namespace

TEST_F(Structured, HeaderRulesRemoveOrReplaceFieldsByAccess)
{
    // Field names match without regard to case: "referer" and "Referer" feed one rule, as do
    // "X-Track" and "x-TRACK", and the dump uses one spelling for each.
    std::string log = logOf([&] {
        lines("acl all src 0.0.0.0/0.0.0.0\n"
              "acl lan src 10.0.0.0/8\n"
              "header_access User-Agent deny all\n"
              "header_access referer allow lan\n"
              "header_access Referer deny all\n"
              "header_access X-Track deny all\n"
              "header_access x-TRACK allow lan\n"
              "header_access Other deny lan\n"
              "header_access\n"
              "header_replace User-Agent  Velko test agent \n"
              "header_replace X-Empty\n"
              "header_access X-Empty deny all\n");
    });
    // A header_access line without a name is logged and skipped; reading goes on and the lines
    // after it still take effect.
    EXPECT_THAT(log, HasSubstr("parse_http_header_access: missing header name."));
    // Known fields come first, then Other, then the named ones. Blanks around a replacement are
    // dropped while those inside stay, and an empty replacement is still a replacement.
    EXPECT_EQ(dumpAll(), "header_access Referer allow lan\n"
                         "header_access Referer deny all\n"
                         "header_access User-Agent deny all\n"
                         "header_access Other deny lan\n"
                         "header_access X-Empty deny all\n"
                         "header_access X-Track deny all\n"
                         "header_access X-Track allow lan\n"
                         "header_replace User-Agent Velko test agent\n"
                         "header_replace X-Empty \n");
    const std::string block = "Host: origin.test\r\nUser-Agent: curl/8\r\nReferer: http://a/\r\n"
                              "X-Track: 1\r\nX-Empty: v\r\nX-Mine: m\r\nAccept: */*\r\n";
    struct Case {
        const char *client;
        const char *expected;
    } cases[] = {
        // named rules first: X-Track denied to all; Other catches X-Mine
        {"10.1.2.3", "Host: origin.test\r\nUser-Agent: Velko test agent\r\nReferer: http://a/\r\nX-Empty: \r\n"
                     "Accept: */*\r\n"},
        {"192.0.2.1", "Host: origin.test\r\nUser-Agent: Velko test agent\r\nX-Empty: \r\nX-Mine: m\r\n"
                      "Accept: */*\r\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(filtered(block, c.client), c.expected) << c.client;
}

TEST_F(Structured, AllGivesEveryFieldTheLineAndFreeingKeepsTheOtherPart)
{
    // "All" writes the line into each slot of the table, Other included. The later Host line is
    // appended behind it and so cannot win.
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "header_access All deny all\n"
          "header_access Host allow all\n"
          "header_replace All gone\n"
          "header_replace X-Named kept\n"
          "header_access X-Other deny all\n");
    int with_rules = 0;
    for (int id = 0; id < HDR_ENUM_END; id++) {
        const acl_access *a = Config.header_access[id].access_list;
        // ASSERT and not EXPECT, because the next line dereferences the pointer.
        ASSERT_NE(a, nullptr) << id;
        EXPECT_EQ(a->allow, 0);
        EXPECT_STREQ(Config.header_access[id].replacement, "gone");
        with_rules++;
    }
    EXPECT_EQ(with_rules, HDR_ENUM_END);
    // "All" comes first for Host, so Host stays denied and replaced
    EXPECT_EQ(filtered("Host: h\r\nX-Other: o\r\nX-Named: n\r\nX-Else: e\r\n", "10.0.0.1"),
              "Host: gone\r\nX-Named: n\r\nX-Else: gone\r\n");
    // X-Other was denied by its own rule, which has no replacement, and vanished. X-Named has a
    // replacement but no access line, so nothing denies it and its value stayed "n". X-Else has no
    // rule and took "gone" from Other.
    std::string text = dumpAll();
    EXPECT_THAT(text, HasSubstr("header_access Accept deny all\n"));
    EXPECT_THAT(text, HasSubstr("header_access Other deny all\n"));
    EXPECT_THAT(text, HasSubstr("header_access Host deny all\nheader_access Host allow all\n"));
    EXPECT_THAT(text, HasSubstr("header_replace Negotiate gone\nheader_replace Other gone\n"
                                "header_replace X-Named kept\n"));
    // the access part goes; the named rule that has only a replacement stays
    free_http_header_access(&Config.header_access);
    ASSERT_NE(Config.header_access, nullptr);
    EXPECT_EQ(dumpedWith([](StoreEntry *e) { dump_http_header_access(e, "header_access", Config.header_access); }),
              "");
    // Named rules hang in a list behind the Other slot. X-Other held nothing but an access part
    // and is gone with it, which leaves X-Named as the sole element.
    EXPECT_EQ(Config.header_access[HDR_OTHER].next->next, nullptr);
    EXPECT_STREQ(Config.header_access[HDR_OTHER].next->name, "X-Named");
    // With the replacements gone as well nothing is left, so the table itself is released and the
    // pointer cleared.
    free_http_header_replace(&Config.header_access);
    EXPECT_EQ(Config.header_access, nullptr);
}

TEST_F(Structured, CredentialReplacementsAreMaskedInDumpsAndLogs)
{
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "header_replace Authorization Basic c2VjcmV0OnBhc3M=\n"
          "header_replace Cookie session=abc\n");
    // For Authorization the scheme word stays readable and what follows is hidden; a Cookie value
    // is hidden whole.
    EXPECT_EQ(dumpAll(), "header_replace Authorization Basic ***\nheader_replace Cookie ***\n");
    EXPECT_STREQ(configMaskSecret("header_replace proxy-authorization Basic c2VjcmV0"),
                 "header_replace proxy-authorization Basic ***");
    // The name of the field decides, not the look of the value: the same text under User-Agent is
    // left alone.
    EXPECT_STREQ(configMaskSecret("header_replace User-Agent Basic c2VjcmV0"),
                 "header_replace User-Agent Basic c2VjcmV0");
}

TEST_F(Structured, OutgoingTosAndAddressByTheFirstMatchingLine)
{
    lines("acl all src 0.0.0.0/0.0.0.0\n"
          "acl lan src 10.0.0.0/8\n"
          "acl guest src 10.9.0.0/16\n"
          "tcp_outgoing_tos 0x00 guest\n"
          "tcp_outgoing_tos 0x10 lan !guest\n"
          "tcp_outgoing_tos 0xB8 lan\n"
          "tcp_outgoing_address 127.0.0.3 lan\n"
          "tcp_outgoing_address 127.0.0.2\n");
    EXPECT_EQ(dumpAll(), "tcp_outgoing_tos 0x00 guest\n"
                         "tcp_outgoing_tos 0x10 lan !guest\n"
                         "tcp_outgoing_tos 0xB8 lan\n"
                         "tcp_outgoing_address 127.0.0.3 lan\n"
                         "tcp_outgoing_address 127.0.0.2\n");
    struct Case {
        const char *client;
        int tos;
        const char *address;
    } cases[] = {
        {"10.1.1.1", 0x10, "127.0.0.3"},
        {"10.9.1.1", 0x00, "127.0.0.3"},
        {"192.0.2.1", 0x00, "127.0.0.2"},
    };
    for (const Case &c : cases) {
        request_t *r = request("http://origin.test/", c.client);
        EXPECT_EQ(fwdOutgoingTos(r), c.tos) << c.client;
        EXPECT_EQ(fwdOutgoingAddress(r).s_addr, inet_addr(c.address)) << c.client;
    }
    // the proxy's own requests: no request, every address zero
    EXPECT_EQ(fwdOutgoingAddress(nullptr).s_addr, inet_addr("127.0.0.2"));
    free_acl_address(&Config.tcp_outgoing_address);
    // With no lines configured the address is INADDR_ANY, which leaves the choice of source
    // address to the system.
    EXPECT_EQ(fwdOutgoingAddress(nullptr).s_addr, INADDR_ANY);
}

TEST_F(Structured, TheOutgoingTosIsOnTheServerSocket)
{
    lines("acl all src 0.0.0.0/0.0.0.0\ntcp_outgoing_tos 0x10 all\n");
    request_t *r = request("http://origin.test/", "10.0.0.1");
    // Local port 0 lets the system pick a free one. No tcp_outgoing_address is set here, so the
    // TOS is the one configured property under test.
    const int fd = comm_open(SOCK_STREAM, 0, fwdOutgoingAddress(r), 0, OPEN_NONBLOCKING, fwdOutgoingTos(r),
                             "tos test");
    ASSERT_GE(fd, 0);
    // Starting at -1 means that a value getsockopt did not fill in cannot pass for either expected
    // result.
    int tos = -1;
    socklen_t len = sizeof(tos);
    // The comm descriptor is an index into fd_table; the handle that the system call needs is
    // stored there.
    ASSERT_EQ(getsockopt(fd_table[fd].handle, IPPROTO_IP, IP_TOS, &tos, &len), 0);
#if VELKO_USE_IP_TOS
    EXPECT_EQ(tos, 0x10);
#else
    // the 16-bit stack has no TOS: the socket keeps the system's default
    EXPECT_EQ(tos, 0);
#endif
    comm_close(fd);
}

TEST_F(StructuredDeathTest, BadTosValuesAreFatal)
{
    // A TOS needs the 0x prefix, at least one hex digit, no sign, nothing trailing, and must fit
    // one byte: 0x100 is 256, one more than 0xFF. For reply_body_max_size a missing or negative
    // size is fatal, whereas a size without a rule is merely ignored, as the next test shows.
    for (const char *line : {"tcp_outgoing_tos 16 all", "tcp_outgoing_tos 0x100 all", "tcp_outgoing_tos 0x1g all",
                             "tcp_outgoing_tos 0x all", "tcp_outgoing_tos", "tcp_outgoing_tos 0x-1 all",
                             "tcp_outgoing_address", "reply_body_max_size -1 allow all",
                             "reply_body_max_size"}) {
        // The parser exits in a child process, so the lists of this process stay empty from one
        // line to the next.
        EXPECT_DEATH(lines(line), "Bungled") << line;
    }
}

TEST_F(Structured, BodySizeLinesKeepFileOrder)
{
    std::string log = logOf([&] {
        lines("acl all src 0.0.0.0/0.0.0.0\n"
              "acl lan src 10.0.0.0/8\n"
              "reply_body_max_size 0 allow lan\n"
              "reply_body_max_size 2000 deny !lan\n"
              "reply_body_max_size 3000\n"
              "reply_body_max_size 10485760 allow all\n");
    });
    // a size without its rule would bind everybody: the line is left out
    EXPECT_THAT(log, HasSubstr("parse_body_size: line ignored: reply_body_max_size 3000"));
    // The three complete lines keep the order of the file, which matters when lines are tried in
    // turn; the ignored one leaves no gap or empty entry.
    EXPECT_EQ(dumpAll(), "reply_body_max_size 0 allow lan\n"
                         "reply_body_max_size 2000 deny !lan\n"
                         "reply_body_max_size 10485760 allow all\n");
    // Returns 0 while there are lines and 1 once the list is empty.
    EXPECT_EQ(check_null_body_size(Config.reply_body_max_size), 0);
    free_body_size(&Config.reply_body_max_size);
    EXPECT_EQ(check_null_body_size(Config.reply_body_max_size), 1);
    // The list keeps a tail pointer for appending. It has to be cleared along with the head, or
    // the next parsed line would be linked to freed memory.
    EXPECT_EQ(Config.reply_body_max_size.tail, nullptr);
}
