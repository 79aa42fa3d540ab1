// Value types for scalars, units and lists, and the shared token routines.
#include "config/cf_types.h"

#include "core/MemBuf.h"
#include "core/mem.h"
#include "core/util.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Fixture for the value parsers and their dump routines. A test puts one line in place with
// startLine, calls a parse routine that takes its words from strtok's hidden position, and
// compares the stored value, or the text that dumped collects from the matching dump routine. The
// input line, file name and line number are globals, so a line must be started anew before the
// next parse.
class ValueTypes : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // ValueTypesDeathTest is an alias of this class, so gtest runs this once for each of the
        // two suites. The flag keeps memInit to one call per process.
        static bool done = false;
        if (!done) {
            memInit();
            done = true;
        }
    }

    void SetUp() override
    {
        cfg_filename = "test.conf";
        config_lineno = 7;
    }

    // Leaves the tokenizer as the line dispatcher does: the keyword taken,
    // the rest of the line ready for the type's parser.
    void startLine(const char *line)
    {
        // The error message quotes the whole line, and strtok writes terminators into the text it
        // splits. The global therefore gets an untouched copy and buf_ is the one cut up.
        snprintf(config_input_line, sizeof(config_input_line), "%s", line);
        snprintf(buf_, sizeof(buf_), "%s", line);
        ASSERT_NE(strtok(buf_, w_space), nullptr);
    }

    // The text a dump routine writes.
    static std::string dumped(const std::function<void()> &fn)
    {
        // The dump routines are called with a null entry throughout these tests, so their text has
        // to be caught by the dump target. The previous target is put back before the buffer is
        // read and released.
        MemBuf mb;
        memBufDefInit(&mb);
        MemBuf *saved = configSetDumpTarget(&mb);
        fn();
        configSetDumpTarget(saved);
        // The length is passed explicitly, so the text needs no terminator. The empty literal
        // keeps a null pointer away from the string constructor.
        std::string s(mb.buf ? mb.buf : "", mb.size);
        memBufClean(&mb);
        return s;
    }

    // Copies the keys in list order, so a comparison checks the order as well as the contents and
    // outlives the list.
    static std::vector<std::string> words(const wordlist *w)
    {
        std::vector<std::string> v;
        for (; w; w = w->next)
            v.emplace_back(w->key);
        return v;
    }

    // strtok keeps a pointer into this buffer between calls, so it has to be a member. A local in
    // startLine would be gone by the time the parser asks for the next word.
    char buf_[BUFSIZ];
};

using ValueTypesDeathTest = ValueTypes;

}  // namespace

TEST_F(ValueTypes, DurationsScaleToSeconds)
{
    // The number may be a fraction and is multiplied by the unit: 1.5 minute is 1.5 * 60 = 90.
    // Singular, plural and upper case all match, and a decade is exactly ten of the years used
    // here.
    struct Case {
        const char *line;
        int seconds;
    } cases[] = {
        {"x 5 minutes", 300},
        {"x 2 hours", 7200},
        {"x 1.5 minute", 90},
        {"x 0", 0},
        {"x 0 years", 0},  // the unit after 0 is not read
        {"x 10", 10},      // no unit: the default, with a warning
        {"x 3 DAYS", 259200},
        {"x 1 week", 604800},
        {"x 1 fortnight", 1209600},
        {"x 1 month", 2592000},
        {"x 1 year", 31557790},
        {"x 1 decade", 315577900},
        {"x 30 seconds", 30},
        {"x 2.9 seconds", 2},  // truncated towards zero
        {"x -3 seconds", -3},
    };
    for (const Case &c : cases) {
        startLine(c.line);
        // A start value that no case expects, so a parser that returns without storing anything
        // fails the comparison, even for the cases that expect 0.
        int v = 12345;
        parse_duration(&v);
        EXPECT_EQ(v, c.seconds) << c.line;
    }
}

TEST_F(ValueTypes, SizesScaleToTheDefaultUnit)
{
    // The flag picks the parser, and with it the unit of the result: 1 MB is 1024 in kilobytes,
    // and 2048 bytes is 2. In bytes, 3 GB is already above INT_MAX and 4095 MB stays just under
    // 2^32, so the value has to be unsigned. Both "none" and -1 give CONFIG_SIZE_NONE.
    struct Case {
        const char *line;
        bool kbytes;
        unsigned int value;
    } cases[] = {
        {"x 8 MB", false, 8388608u},
        {"x 1.5 KB", false, 1536u},
        {"x 0", false, 0u},
        {"x 20 KB", false, 20480u},
        {"x 100 bytes", false, 100u},
        {"x 3 GB", false, 3221225472u},
        {"x 4095 MB", false, 4293918720u},
        {"x none", false, CONFIG_SIZE_NONE},
        {"x -1", false, CONFIG_SIZE_NONE},
        {"x 16 KB", true, 16u},
        {"x 1 MB", true, 1024u},
        {"x 2 gb", true, 2097152u},
        {"x 13", true, 13u},
        {"x 2048 bytes", true, 2u},
        {"x none", true, CONFIG_SIZE_NONE},
    };
    for (const Case &c : cases) {
        startLine(c.line);
        unsigned int v = 77;
        if (c.kbytes)
            parse_kbyte_size(&v);
        else
            parse_byte_size(&v);
        EXPECT_EQ(v, c.value) << c.line;
    }
}

TEST_F(ValueTypes, UnitWordsMatchByPrefixInTableOrder)
{
    // The unit word has to be a prefix of the input, not the reverse: "Seconds" starts with the
    // word for a second, while "min" stops short of the word for a minute. A result of 0 means
    // that no unit matched.
    EXPECT_EQ(parseTimeUnits("Seconds"), 1);
    EXPECT_EQ(parseTimeUnits("minutes"), 60);
    EXPECT_EQ(parseTimeUnits("min"), 0);  // shorter than the unit word
    EXPECT_EQ(parseTimeUnits("parsec"), 0);
    EXPECT_EQ(parseBytesUnits("kb"), 1024);
    EXPECT_EQ(parseBytesUnits("KBytes"), 1024);
    // "100 bytes" parses in the size test, so the table's word is longer than "byte" and the
    // singular finds no match.
    EXPECT_EQ(parseBytesUnits("byte"), 0);
}

TEST_F(ValueTypesDeathTest, MalformedValuesAreBungled)
{
    // The lambdas capture nothing, so they convert to plain function pointers. Sizes must come out
    // whole, unlike durations: 1500 bytes is about 1.46 KB and is refused, where 2.9 seconds is
    // cut to 2. A thousand years is 31557790000 seconds, far above INT_MAX.
    struct Case {
        const char *line;
        void (*parse)(void);
    } cases[] = {
        {"x 5 parsecs", [] { int v; parse_duration(&v); }},
        {"x", [] { int v; parse_duration(&v); }},
        {"x soon", [] { int v; parse_duration(&v); }},
        {"x 1000 years", [] { int v; parse_duration(&v); }},  // beyond 32 bits
        {"x 0.5", [] { unsigned int v; parse_byte_size(&v); }},  // half a byte
        {"x -5 KB", [] { unsigned int v; parse_byte_size(&v); }},
        {"x 4 GB", [] { unsigned int v; parse_byte_size(&v); }},  // 2^32
        {"x 1500 bytes", [] { unsigned int v; parse_kbyte_size(&v); }},
        {"x 8 furlongs", [] { unsigned int v; parse_byte_size(&v); }},
        {"x", [] { unsigned int v; parse_byte_size(&v); }},
        {"x", [] { int v; parse_integer(&v); }},
        {"x abc", [] { int v; parse_integer(&v); }},
        {"x 99999999999", [] { int v; parse_integer(&v); }},
        {"x 65536", [] { unsigned short v; parse_short_integer(&v); }},
        {"x -2", [] { unsigned int v; parse_width(&v); }},
        {"x", [] { int v; parse_onoff(&v); }},
        {"x", [] { char *v = nullptr; parse_string(&v); }},
        {"x", [] { char *v = nullptr; parse_restofline(&v); }},
        {"x    ", [] { char *v = nullptr; parse_restofline(&v); }},
        {"x sideways", [] { int v; parse_whitespace_action(&v); }},
        {"x", [] { struct in_addr a; parse_ip_address(&a); }},
        {"x 0", [] { HttpPortAddress *h = nullptr; parse_port_list(&h); }},
        {"x 65536", [] { HttpPortAddress *h = nullptr; parse_port_list(&h); }},
        {"x 70000", [] { HttpPortAddress *h = nullptr; parse_port_list(&h); }},
        {"x -80", [] { HttpPortAddress *h = nullptr; parse_port_list(&h); }},
        {"x http", [] { HttpPortAddress *h = nullptr; parse_port_list(&h); }},
        {"x 127.0.0.1:0", [] { HttpPortAddress *h = nullptr; parse_port_list(&h); }},
        {"x :8080", [] { HttpPortAddress *h = nullptr; parse_port_list(&h); }},
    };
    for (const Case &c : cases) {
        startLine(c.line);
        // The message must name the file, the line number and the full input line. HasSubstr
        // compares literally, so the dots in the text are not read as a pattern.
        std::string expected = std::string("Bungled test.conf line 7: ") + c.line;
        // The parser runs in a child process. Its exit therefore does not end the loop, and
        // nothing it stores reaches the next case.
        EXPECT_DEATH(c.parse(), testing::HasSubstr(expected)) << c.line;
    }
}

TEST_F(ValueTypes, IntegersTakeTheLeadingNumber)
{
    // Text after the digits is ignored, so 12abc gives 12. A word with no leading digits, or a
    // number too large for an int, ends in the death table above.
    struct Case {
        const char *line;
        int value;
    } cases[] = {{"x 42", 42}, {"x 12abc", 12}, {"x -7", -7}, {"x 2147483647", INT_MAX}};
    for (const Case &c : cases) {
        startLine(c.line);
        EXPECT_EQ(configNextInteger(), c.value) << c.line;
    }
    startLine("x -5");
    // The two ends of the range are treated differently: a negative number is stored as 0, while
    // 65536 is fatal. Starting from 9 shows that the 0 was really written.
    unsigned short s = 9;
    parse_short_integer(&s);
    EXPECT_EQ(s, 0);
    startLine("x 65535");
    parse_short_integer(&s);
    EXPECT_EQ(s, 65535);
}

TEST_F(ValueTypes, OnOffAcceptsOnAndEnableOnly)
{
    // An unknown word is not an error here but means off, so "yes" and "1" turn an option off. A
    // missing word is what the parser refuses.
    struct Case {
        const char *word;
        int value;
    } cases[] = {{"on", 1}, {"On", 1}, {"ENABLE", 1}, {"enable", 1}, {"off", 0}, {"yes", 0}, {"1", 0}};
    for (const Case &c : cases) {
        startLine((std::string("x ") + c.word).c_str());
        int v = 5;
        parse_onoff(&v);
        EXPECT_EQ(v, c.value) << c.word;
    }
}

TEST_F(ValueTypes, StringsAndRestOfLine)
{
    // Starts with a value already set, as when a keyword appears twice. The new word replaces it,
    // and further words on the line are left alone.
    char *s = xstrdup("old");
    startLine("x logs/access.log ignored");
    parse_string(&s);
    EXPECT_STREQ(s, "logs/access.log");
    free_string(&s);
    // The free routine also clears the pointer, which is what check_null_string tests to tell an
    // unset option.
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(check_null_string(s));

    char *r = nullptr;
    // Blanks inside and after the text belong to the value. If nothing but blanks follows the
    // keyword, the line is refused instead of giving an empty string.
    startLine("debug_options \t ALL,1 33,2  ");
    parse_restofline(&r);
    EXPECT_STREQ(r, "ALL,1 33,2  ");  // leading blanks skipped, trailing kept
    free_restofline(&r);
    EXPECT_EQ(r, nullptr);
}

TEST_F(ValueTypes, WordListsSplitQuotesAndAccumulate)
{
    wordlist *w = nullptr;
    // Without the C++ escapes the line reads: x one "two words" three\"quote back\\slash. Quotes
    // join words, and a backslash takes the next character literally, which gives four words.
    startLine("x one \"two words\" three\\\"quote back\\\\slash");
    parse_wordlist(&w);
    EXPECT_EQ(words(w), (std::vector<std::string>{"one", "two words", "three\"quote", "back\\slash"}));
    // A repeated keyword adds to the list instead of replacing it: four words, then one, then
    // none, makes five.
    startLine("x four");
    parse_wordlist(&w);
    startLine("x");
    parse_wordlist(&w);  // nothing after the keyword adds nothing
    EXPECT_EQ(words(w).size(), 5u);
    EXPECT_EQ(words(w).back(), "four");
    EXPECT_FALSE(check_null_wordlist(w));
    // The dump writes one line per word, each with the keyword in front, and the words appear
    // without the quotes and escapes of the input.
    EXPECT_EQ(dumped([&] { dump_wordlist(nullptr, "hierarchy_stoplist", w); }),
              "hierarchy_stoplist one\nhierarchy_stoplist two words\nhierarchy_stoplist three\"quote\n"
              "hierarchy_stoplist back\\slash\nhierarchy_stoplist four\n");
    free_wordlist(&w);
    EXPECT_EQ(w, nullptr);
    EXPECT_TRUE(check_null_wordlist(w));
}

TEST_F(ValueTypes, WordListHelpers)
{
    wordlist *a = nullptr;
    // The return value is the node just added, so its key can be read straight away.
    EXPECT_STREQ(wordlistAppend(&a, "x")->key, "x");
    wordlistAppend(&a, "y");
    wordlist *b = wordlistCopy(a);
    ASSERT_NE(b, a);
    EXPECT_NE(b->key, a->key);  // copies, not shared texts
    EXPECT_EQ(words(b), words(a));
    // The source list keeps its own nodes: a still has its two words afterwards, while b grows
    // from two to four.
    wordlistAppendAll(&b, a);
    EXPECT_EQ(words(b), (std::vector<std::string>{"x", "y", "x", "y"}));
    // This one moves the nodes instead. The four from b go behind the two of a, and b becomes null
    // so that the nodes have a single owner; freeing a releases all six.
    wordlistMoveTail(&a, &b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(words(a).size(), 6u);

    MemBuf mb;
    memBufDefInit(&mb);
    wordlistPrint(&mb, a);
    EXPECT_EQ(std::string(mb.buf, mb.size), "x\ny\nx\ny\nx\ny\n");
    memBufClean(&mb);
    wordlistFree(&a);
    EXPECT_EQ(a, nullptr);

    // The nodes live on the stack and are linked from the tail, so they must not be given to a
    // free routine.
    intlist n2 = {2, nullptr};
    intlist n1 = {1, &n2};
    EXPECT_TRUE(intlistContains(&n1, 2));
    EXPECT_FALSE(intlistContains(&n1, 3));
    EXPECT_FALSE(intlistContains(nullptr, 1));
}

TEST_F(ValueTypes, IpAddresses)
{
    struct in_addr a;
    startLine("x 10.1.2.3");
    parse_ip_address(&a);
    EXPECT_STREQ(inet_ntoa(a), "10.1.2.3");
    // Names are looked up as well as dotted addresses, so this case relies on the machine
    // resolving localhost to 127.0.0.1.
    startLine("x localhost");
    parse_ip_address(&a);
    EXPECT_STREQ(inet_ntoa(a), "127.0.0.1");
    EXPECT_EQ(dumped([&] { dump_ip_address(nullptr, "udp_incoming_address", a); }),
              "udp_incoming_address 127.0.0.1\n");
    free_ip_address(&a);
    // An address owns no memory, so freeing it just sets it back to 0.0.0.0.
    EXPECT_EQ(a.s_addr, 0u);
}

TEST_F(ValueTypes, PortListsAppendInOrder)
{
    HttpPortAddress *h = nullptr;
    EXPECT_TRUE(check_null_port_list(h));
    // One line may carry several ports and a later line adds more, so three nodes are expected in
    // the order read.
    startLine("http_port 127.0.0.1:8080 3128");
    parse_port_list(&h);
    startLine("http_port localhost:65535");
    parse_port_list(&h);
    // ASSERT rather than EXPECT, because the checks below follow these pointers and would crash on
    // a short list.
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->next, nullptr);
    ASSERT_NE(h->next->next, nullptr);
    EXPECT_EQ(h->next->next->next, nullptr);
    // The parser leaves the address family at 0. Port and address are stored in network byte
    // order, hence the conversions below.
    EXPECT_EQ(h->s.sin_family, 0);
    EXPECT_EQ(ntohs(h->s.sin_port), 8080);
    EXPECT_EQ(ntohl(h->s.sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(ntohs(h->next->s.sin_port), 3128);
    // A port without a host gets the address 0, which the dump writes out as 0.0.0.0.
    EXPECT_EQ(h->next->s.sin_addr.s_addr, 0u);
    EXPECT_EQ(dumped([&] { dump_port_list(nullptr, "http_port", h); }),
              "http_port 127.0.0.1:8080\nhttp_port 0.0.0.0:3128\nhttp_port 127.0.0.1:65535\n");
    free_port_list(&h);
    EXPECT_EQ(h, nullptr);
}

TEST_F(ValueTypes, WhitespaceActions)
{
    struct Case {
        const char *word;
        int value;
        const char *dump;
    } cases[] = {
        {"strip", 0, "strip"}, {"allow", 1, "allow"}, {"Encode", 2, "encode"},
        {"CHOP", 3, "chop"},   {"deny", 4, "deny"},
    };
    for (const Case &c : cases) {
        startLine((std::string("uri_whitespace ") + c.word).c_str());
        // 0 is a valid result ("strip"), so the start value must lie outside the range 0 to 4.
        int v = -1;
        parse_whitespace_action(&v);
        EXPECT_EQ(v, c.value) << c.word;
        EXPECT_EQ(dumped([&] { dump_whitespace_action(nullptr, "uri_whitespace", v); }),
                  std::string("uri_whitespace ") + c.dump + "\n");
    }
    // A number outside the known actions is written as "strip", the same word as for 0.
    EXPECT_EQ(dumped([] { dump_whitespace_action(nullptr, "uri_whitespace", 9); }), "uri_whitespace strip\n");
}

TEST_F(ValueTypes, ReplacementPolicyReplacesTheOldRecord)
{
    // The second line must leave no trace of "lru". The first word becomes the type, and the words
    // after it become the argument list.
    RemovalPolicyConfig *r = nullptr;
    startLine("cache_replacement_policy lru");
    parse_replacement_policy(&r);
    startLine("cache_replacement_policy heap GDSF 2");
    parse_replacement_policy(&r);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->type, "heap");
    EXPECT_EQ(words(r->args), (std::vector<std::string>{"GDSF", "2"}));
    EXPECT_EQ(dumped([&] { dump_replacement_policy(nullptr, "cache_replacement_policy", r); }),
              "cache_replacement_policy heap GDSF 2\n");
    free_replacement_policy(&r);
    EXPECT_EQ(r, nullptr);
}

TEST_F(ValueTypes, ScalarDumpFormats)
{
    EXPECT_EQ(dumped([] { dump_onoff(nullptr, "a", 1); }), "a on\n");
    EXPECT_EQ(dumped([] { dump_onoff(nullptr, "a", 0); }), "a off\n");
    EXPECT_EQ(dumped([] { dump_integer(nullptr, "a", -4); }), "a -4\n");
    EXPECT_EQ(dumped([] { dump_short_integer(nullptr, "a", 3130); }), "a 3130\n");
    EXPECT_EQ(dumped([] { dump_width(nullptr, "a", 32); }), "a 32\n");
    EXPECT_EQ(dumped([] { dump_duration(nullptr, "a", 300); }), "a 300 seconds\n");
    EXPECT_EQ(dumped([] { dump_byte_size(nullptr, "a", 8388608); }), "a 8388608 bytes\n");
    // CONFIG_SIZE_NONE is printed as -1, which the size parser reads back as the same value.
    EXPECT_EQ(dumped([] { dump_byte_size(nullptr, "a", CONFIG_SIZE_NONE); }), "a -1 bytes\n");
    EXPECT_EQ(dumped([] { dump_kbyte_size(nullptr, "a", 16); }), "a 16 KB\n");
    EXPECT_EQ(dumped([] { dump_string(nullptr, "a", "x y"); }), "a x y\n");
    // An unset string writes nothing at all, not even its keyword.
    EXPECT_EQ(dumped([] { dump_string(nullptr, "a", nullptr); }), "");
}

TEST_F(ValueTypes, StrtokFileFollowsIncludeFiles)
{
    // mkstemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/velko_cfgXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Of these five lines two give a token. Empty, blank and comment lines are skipped, and a line
    // is one token however many words it has, with outer blanks and the trailing comment cut off.
    const char body[] = "first\n\n# a comment line\n  two words   # trailing note\n\t\n";
    // One less than sizeof leaves the terminating zero out of the file.
    ASSERT_EQ(write(fd, body, sizeof(body) - 1), (ssize_t)(sizeof(body) - 1));
    close(fd);

    // Either kind of quote marks a file name. After the included file ends, reading goes on with
    // the rest of this line, which is why "after" follows "two words".
    std::string line = std::string("acl a dstdomain before \"") + path + "\" after 'nosuch/file' # rest";
    startLine(line.c_str());
    std::vector<std::string> got;
    // strtokFile carries on from strtok's position, so the two words in front of the list are
    // taken with strtok first.
    strtok(nullptr, w_space);  // the ACL name
    strtok(nullptr, w_space);  // the ACL type
    for (char *t = strtokFile(); t; t = strtokFile())
        got.emplace_back(t);
    // The missing file ends the list (logged); the comment would have too.
    EXPECT_EQ(got, (std::vector<std::string>{"before", "first", "two words", "after"}));

    // Here the file is the first item, and the list before it ended at a file that could not be
    // opened. A fresh line must read normally after that.
    startLine((std::string("x '") + path + "' tail # comment").c_str());
    got.clear();
    for (char *t = strtokFile(); t; t = strtokFile())
        got.emplace_back(t);
    EXPECT_EQ(got, (std::vector<std::string>{"first", "two words", "tail"}));
    unlink(path);
}

TEST_F(ValueTypes, SecretsAreMasked)
{
    // Just the secret is replaced: the user name before the colon and the words behind stay
    // readable. "none", "disable" and PASS are settings, not passwords, so they pass unchanged, as
    // do the tab and double blank of an ordinary line.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"cachemgr_passwd s3cret shutdown info", "cachemgr_passwd *** shutdown info"},
        {"cachemgr_passwd none all", "cachemgr_passwd none all"},
        {"cachemgr_passwd disable shutdown", "cachemgr_passwd disable shutdown"},
        {"cache_peer p parent 3128 3130 login=joe:pw no-query", "cache_peer p parent 3128 3130 login=joe:*** no-query"},
        {"cache_peer p parent 3128 3130 LOGIN=PASS", "cache_peer p parent 3128 3130 LOGIN=PASS"},
        {"\thttp_port  3128", "\thttp_port  3128"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(configMaskSecret(c.in), c.out) << c.in;
}
