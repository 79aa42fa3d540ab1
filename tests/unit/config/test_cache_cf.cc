// Reading whole configuration files: defaults, line rules, unrecognised
// lines, conditional defaults, fix-ups, re-reading and the dump.
#include "config/cache_cf.h"
#include "store/store.h"
#include "config/cf_types.h"

#include "core/MemBuf.h"
#include "core/cbdata.h"
#include "core/globals.h"
#include "core/mem.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing::HasSubstr;

namespace {

// A working directory holding the files the fix-ups insist on.
class ConfigFile : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Two suites, ConfigFile and ConfigFileDeathTest, are the same class, and gtest calls this
        // function once for each. The flag keeps the memory, cbdata and store module set-up to one
        // run per process.
        static bool done = false;
        if (!done) {
            memInit();
            cbdataInit();
            storeRegisterModules();
            done = true;
        }
    }

    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/velko_cfXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The old directory is saved before the change so that TearDown can leave the temporary
        // one again.
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // The built-in paths are relative (the default mime_table is etc/mime.conf), so they
        // resolve below this directory. An empty mime.conf is enough for a file to parse, as the
        // tests of the defaults show.
        mkdir("etc", 0755);
        mkdir("etc/icons", 0755);
        mkdir("etc/errors", 0755);
        write("etc/mime.conf", "");
        // These two globals live outside Config. VirtualAcceleration leaves accel_uses_host at 1,
        // so both are cleared here to keep one test from colouring the next.
        accel_uses_host = 0;
        vport_mode = 0;
    }

    void TearDown() override
    {
        // The process has to step out before its directory is removed. A failed ASSERT returns at
        // once, so the removal is then skipped.
        ASSERT_EQ(chdir(old_cwd_), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    static void write(const char *name, const std::string &text)
    {
        // Opening truncates, so each call replaces the former content. The stream is flushed and
        // closed when f goes out of scope, which is why a caller may read the file as soon as
        // write returns. Binary mode keeps line ends exactly as given.
        std::ofstream f(name, std::ios::binary);
        f << text;
    }

    // Writes velko.conf and reads it; returns the unrecognised count. The
    // test machine's own name need not be fully qualified, so every file
    // ends with a visible host name.
    int parse(const std::string &text)
    {
        // The newline in front ends a last line that came without one; after a text that already
        // ends in a newline it merely adds a blank line, which is not counted. Because the host
        // name goes last, line numbers in messages still match the text a test passed in.
        write("velko.conf", text + "\nvisible_hostname proxy.test\n");
        return parseConfigFile((dir_ + "/velko.conf").c_str());
    }

    static std::string dump()
    {
        MemBuf mb;
        memBufDefInit(&mb);
        dumpConfigurationToMemBuf(&mb);
        // Building a std::string from a null pointer is undefined, hence the empty literal for a
        // buffer that was not allocated. The copy has to be made before memBufClean releases the
        // memory.
        std::string s(mb.buf ? mb.buf : "", mb.size);
        memBufClean(&mb);
        return s;
    }

    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> v;
        std::istringstream in(text);
        // getline strips the newline, and a final newline does not produce an extra empty element.
        // Two dumps can thus be compared line by line.
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }

    static int ports(std::vector<int> *out)
    {
        // Port numbers are appended in list order, which is the order of the file, and the return
        // value is the length of the list. The vector is not cleared first, so callers pass a
        // fresh one.
        int n = 0;
        for (HttpPortAddress *h = Config.Sockaddr.http; h; h = h->next, ++n)
            out->push_back(ntohs(h->s.sin_port));
        return n;
    }

    std::string dir_;
    char old_cwd_[4096];
};

using ConfigFileDeathTest = ConfigFile;

// One entry of options.def. if_none gains one element for each DEFAULT_IF_NONE line, while a
// second DEFAULT line would overwrite def.
struct OptionEntry {
    std::string name, type, loc, def, ifdef;
    std::vector<std::string> if_none;
};

// The option definitions, read the way the generator reads them (only the
// fields the tests need).
std::vector<OptionEntry> readOptionDefinitions()
{
    std::vector<OptionEntry> out;
    // A file that cannot be opened gives an empty result and no error here; the caller's check on
    // the number of options catches it.
    std::ifstream f(std::string(VELKO_SOURCE_DIR) + "/config/options.def");
    OptionEntry cur;
    bool in_entry = false, in_doc = false;
    // Returns the rest of the line after a key of the given length, without leading blanks, or an
    // empty string if nothing but blanks follow. For "DEFAULT: none" and key 8 that is "none".
    auto value = [](const std::string &line, size_t key) {
        size_t p = line.find_first_not_of(" \t", key);
        return p == std::string::npos ? std::string() : line.substr(p);
    };
    for (std::string line; std::getline(f, line);) {
        if (in_doc) {
            // Documentation text is skipped up to its end marker, so a line in it that happens to
            // start with "NAME:" opens no entry. The entry itself is stored here, once its body
            // has ended.
            if (line == "DOC_END" || line == "COMMENT_END") {
                in_doc = false;
                if (in_entry)
                    out.push_back(cur);
                in_entry = false;
            }
            continue;
        }
        if (line.rfind("NAME:", 0) == 0) {
            // Starting from an empty entry keeps the type or defaults of the previous option from
            // leaking into this one. The stream extraction takes the first word, so further names
            // on the line are ignored.
            cur = OptionEntry();
            std::istringstream(line.substr(5)) >> cur.name;
            in_entry = true;
        } else if (line.rfind("TYPE:", 0) == 0) {
            std::istringstream(line.substr(5)) >> cur.type;
        } else if (line.rfind("LOC:", 0) == 0) {
            std::istringstream(line.substr(4)) >> cur.loc;
        } else if (line.rfind("IFDEF:", 0) == 0) {
            std::istringstream(line.substr(6)) >> cur.ifdef;
        } else if (line.rfind("DEFAULT_IF_NONE:", 0) == 0) {
            // The order of this test and the next does not matter: with its colon, "DEFAULT:" is
            // no prefix of "DEFAULT_IF_NONE:". The 16 is the length of the longer key.
            cur.if_none.push_back(value(line, 16));
        } else if (line.rfind("DEFAULT:", 0) == 0) {
            cur.def = value(line, 8);
        } else if (line == "DOC_START" || line == "COMMENT_START") {
            in_doc = true;
            // A COMMENT_START block is free text and not an option. Clearing in_entry keeps its
            // end marker from storing one.
            if (line == "COMMENT_START")
                in_entry = false;
        } else if (line == "DOC_NONE") {
            // DOC_NONE has no body and so no end marker to wait for; the entry is stored at once.
            if (in_entry)
                out.push_back(cur);
            in_entry = false;
        }
    }
    return out;
}

// Value types whose modules are not part of this build yet.
bool typeUnavailable(const std::string &type)
{
    // DumpShowsEveryDefault skips options of these types. A type has to leave this set before its
    // options are checked for a dump line.
    static const std::set<std::string> pending = {
        "peer",           "peer_domains",
        "peer_domain_types", "peer_access_line", "refresh_rule", "auth_scheme_param"};
    return pending.count(type) != 0;
}

}  // namespace

TEST_F(ConfigFile, CommentsAndBlankLinesGiveTheDefaults)
{
    // The commented http_port does not count as a configured port, so the conditional default
    // still supplies 3128.
    EXPECT_EQ(parse("# a comment\n\n\t\t\n#http_port 80\n   \n"), 0);
    std::vector<int> p;
    EXPECT_EQ(ports(&p), 1);
    EXPECT_EQ(p[0], 3128);
    EXPECT_EQ(Config.icp_port, 3130);
    // Sizes given in larger units are held in bytes here: 8 MB is 8388608 and 4096 KB is 4194304.
    // quick_abort_min on the next lines stays in KB, so 16 is compared as it stands.
    EXPECT_EQ(Config.cache_mem, 8u * 1024 * 1024);
    EXPECT_EQ(Config.maximum_object_size, 4096u * 1024);
    EXPECT_EQ(Config.quick_abort_min, 16u);
    EXPECT_EQ(Config.store_avg_object_size, 13u);
    EXPECT_STREQ(Config.debug_options, "ALL,1");
    EXPECT_STREQ(Config.mime_table, "etc/mime.conf");  // the trailing blank is dropped
    EXPECT_STREQ(Config.ftp_user, "Velko@");
    EXPECT_STREQ(Config.coredump_dir, "none");
    EXPECT_STREQ(Config.err_html_text, "");
    EXPECT_EQ(Config.cache_log != nullptr, true);
    EXPECT_EQ(Config.cache_swap_log, nullptr);
    EXPECT_NE(Config.dns_testnames, nullptr);
    EXPECT_NE(Config.as_whois_server, nullptr);
    EXPECT_EQ(Config.udp_outgoing_address.s_addr, htonl(0xffffffffu));
    EXPECT_EQ(Config.uri_whitespace, URI_WHITESPACE_STRIP);
    EXPECT_EQ(Config.UseANSI_stdout, 1);
    EXPECT_EQ(opt_forwarded_for, 1);
    EXPECT_EQ(Config.Delay.initial, 50);
    EXPECT_EQ(Config.negative_dns_ttl, 60);
    // Times are held in seconds, so six hours become 21600.
    EXPECT_EQ(Config.positive_dns_ttl, 6 * 3600);
    // announce_period 0: announcements off, period one year.
    EXPECT_EQ(Config.announce_period, 31536000);
    EXPECT_EQ(announce_enabled, 0);
    EXPECT_EQ(Config2.Accel.on, 0);
    EXPECT_EQ(Config2.Accel.prefix, nullptr);
    // The identity is made of the visible host name that parse() adds and the first configured
    // port. The loop tag checked below is the same text with one blank in front.
    EXPECT_THAT(cacheIdentity, testing::StartsWith("proxy.test:3128 (Velko/"));
    EXPECT_EQ(std::string(" ") + cacheIdentity, std::string(cacheIdentityLoopTag));
    EXPECT_EQ(append_domain_len, 0u);
}

TEST_F(ConfigFile, UnrecognisedLinesAreCounted)
{
    // The first row counts because '#' opens a comment in the first column and not after blanks.
    // In the last row the line has 5001 characters: the first 4095 start with '#' and are a
    // comment, the other 906 are read as a line of their own that begins with 'x' and is counted.
    struct Case {
        std::string text;
        int count;
    } cases[] = {
        {"  # indented comment\n", 1},
        {"\t\t\n", 0},
        {"HTTP_PORT 8080\n", 1},  // keywords are case-sensitive
        {"no_such_keyword 1\nicp_port 4000\nanother one\n", 2},
        {"acl all src 0.0.0.0/0.0.0.0\nhttp_access allow all\n", 0},
        {"cache_dir ufs /tmp/x 100 16 256\n", 0},
        // A line of more than 4095 characters is read as two lines.
        {"#" + std::string(5000, 'x') + "\n", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.text), c.count) << c.text;
}

TEST_F(ConfigFile, TheCountIsCappedForTheExitStatus)
{
    // An exit status has eight bits, so 300 bad lines have to come back as 255; taken modulo 256
    // they would be 44, and 256 of them would look like success.
    std::string text;
    for (int i = 0; i < 300; i++)
        text += "bogus\n";
    EXPECT_EQ(parse(text), 255);
}

TEST_F(ConfigFile, RepeatedKeywordsKeepTheLastOrAppend)
{
    // Three rules in one file: ports accumulate, a plain number keeps its last value (icp_port 2),
    // and word lists grow across lines. Quotes hold "a b" together as one word.
    EXPECT_EQ(parse("http_port 127.0.0.1:8080\nhttp_port 8081\nicp_port 1\nicp_port 2\n"
                    "hierarchy_stoplist cgi-bin\nhierarchy_stoplist ? \"a b\"\n"),
              0);
    std::vector<int> p;
    EXPECT_EQ(ports(&p), 2);  // no conditional 3128 after a configured port
    EXPECT_EQ(p, (std::vector<int>{8080, 8081}));
    EXPECT_EQ(Config.icp_port, 2);
    std::vector<std::string> w;
    for (wordlist *x = Config.hierarchy_stoplist; x; x = x->next)
        w.push_back(x->key);
    EXPECT_EQ(w, (std::vector<std::string>{"cgi-bin", "?", "a b"}));
    EXPECT_THAT(cacheIdentity, HasSubstr(":8080 ("));
}

TEST_F(ConfigFile, ReadingAgainStartsFromTheDefaults)
{
    EXPECT_EQ(parse("icp_port 4000\nhierarchy_stoplist cgi-bin\ndebug_options ALL,9\n"
                    "cache_mgr root\nhttpd_accel_host www.example.com\n"),
              0);
    EXPECT_EQ(Config.icp_port, 4000);
    EXPECT_STREQ(Config2.Accel.prefix, "http://www.example.com:80");
    // The flag is global and marks the second read as a reconfiguration. It goes back to 0 right
    // after the call so that later tests read their files as a first start would.
    reconfiguring = 1;
    EXPECT_EQ(parse("hierarchy_stoplist other\n"), 0);
    reconfiguring = 0;
    EXPECT_EQ(Config.icp_port, 3130);
    EXPECT_STREQ(Config.debug_options, "ALL,1");
    EXPECT_STREQ(Config.cache_mgr, "webmaster");
    EXPECT_EQ(Config.httpd_accel_host, nullptr);
    EXPECT_EQ(Config2.Accel.prefix, nullptr);
    EXPECT_EQ(Config2.Accel.on, 0);
    ASSERT_NE(Config.hierarchy_stoplist, nullptr);
    EXPECT_STREQ(Config.hierarchy_stoplist->key, "other");
    // A null next pointer shows that the old list was dropped. Had the second read appended,
    // cgi-bin would still be there beside "other".
    EXPECT_EQ(Config.hierarchy_stoplist->next, nullptr);
}

TEST_F(ConfigFile, FixupsCorrectValues)
{
    // A zero is raised to 1 for both the negative TTL and the number of tries. Any announce period
    // other than 0 switches announcements on and is kept, here one day as 86400 seconds.
    EXPECT_EQ(parse("negative_dns_ttl 0\nmaximum_single_addr_tries 0\nannounce_period 1 day\n"
                    "append_domain .example.org\n"),
              0);
    EXPECT_EQ(Config.negative_dns_ttl, 1);
    EXPECT_EQ(Config.maximum_single_addr_tries, 1);
    EXPECT_EQ(announce_enabled, 1);
    EXPECT_EQ(Config.announce_period, 86400);
    EXPECT_EQ(append_domain_len, strlen(".example.org"));

    // The negative TTL may not exceed the positive one: one minute is 60, more than 10, and is
    // lowered to 10.
    EXPECT_EQ(parse("positive_dns_ttl 10 seconds\nnegative_dns_ttl 1 minute\n"), 0);
    EXPECT_EQ(Config.positive_dns_ttl, 10);
    EXPECT_EQ(Config.negative_dns_ttl, 10);

    // A redirector with no children is no redirector.
    EXPECT_EQ(parse("redirect_program /bin/sh -c true\nredirect_children 0\n"), 0);
    EXPECT_EQ(Config.redirect_program, nullptr);
    EXPECT_EQ(Config.redirect_children, 0);
}

TEST_F(ConfigFile, PurgeIsOnlyEnabledByAnAccessLineNamingIt)
{
    // Two things are needed together: an ACL whose methods include PURGE, and an http_access line
    // that names that ACL. Allow, deny and a negated name count alike, since in each case the
    // administrator has made a decision about the method.
    struct Case {
        const char *text;
        int enabled;
    } cases[] = {
        {"acl purge method PURGE\nhttp_access allow purge\n", 1},
        {"acl purge method GET PURGE\nhttp_access deny !purge\n", 1},
        // Defined but unused, or on another list: PURGE stays refused.
        {"acl purge method PURGE\n", 0},
        {"acl purge method PURGE\nicp_access allow purge\n", 0},
        {"acl get method GET\nhttp_access allow get\n", 0},
    };
    // Each row reads a new file over the old configuration, so the third row also shows that the
    // flag set by the second falls back to 0.
    for (const Case &c : cases) {
        EXPECT_EQ(parse(c.text), 0) << c.text;
        EXPECT_EQ(Config2.onoff.enable_purge, c.enabled) << c.text;
    }
}

TEST_F(ConfigFile, VirtualAcceleration)
{
    // The word "virtual" and port 0 switch on the two virtual modes, yet both are still written
    // into the prefix as if they were an ordinary host and port.
    EXPECT_EQ(parse("httpd_accel_host virtual\nhttpd_accel_port 0\n"), 0);
    EXPECT_EQ(Config2.Accel.on, 1);
    EXPECT_STREQ(Config2.Accel.prefix, "http://virtual:0");
    EXPECT_EQ(accel_uses_host, 1);
    EXPECT_EQ(vport_mode, 1);
    // Re-read without the accelerator: the port mode does not linger.
    EXPECT_EQ(parse(""), 0);
    EXPECT_EQ(Config2.Accel.on, 0);
    EXPECT_EQ(vport_mode, 0);
}

TEST_F(ConfigFileDeathTest, FatalConfigurations)
{
    // Each message is looked for as a part of what the dying process prints. The chroot row shows
    // the new root being put in front of the relative table path, and the first row shows that the
    // reported line is the bad one, not the valid line of the same keyword before it.
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"icp_port 3130\nicp_port many\n", "Bungled velko.conf line 2: icp_port many"},
        {"http_port 0\n", "Bungled velko.conf line 1: http_port 0"},
        {"append_domain example.com\n", "append_domain must begin with a '.'"},
        {"maximum_single_addr_tries 11\n", "maximum_single_addr_tries cannot be larger than 10"},
        {"mime_table etc/none.conf\n", "MIME Config Table etc/none.conf: No such file or directory"},
        {"error_directory nowhere\n", "Error Directory nowhere: No such file or directory"},
        {"redirect_program /no/such/helper\n", "redirect_program /no/such/helper: No such file"},
        {"chroot /no/root\n", "MIME Config Table /no/root/etc/mime.conf: No such file"},
        // A password in a bungled line is not repeated.
        {"icp_port login=joe:secret\n", "Bungled velko.conf line 1: icp_port login=joe:***"},
    };
    // EXPECT_DEATH runs the parse in a child process, so neither the exit nor a half-read
    // configuration reaches this one.
    for (const Case &c : cases)
        EXPECT_DEATH(parse(c.text), HasSubstr(c.message)) << c.text;
    // This calls the parser directly because parse() would create the file first.
    EXPECT_DEATH(parseConfigFile("/no/such/velko.conf"),
                 HasSubstr("Unable to open configuration file: /no/such/velko.conf:\nNo such file or directory"));
}

TEST_F(ConfigFile, DumpShowsEveryDefault)
{
    ASSERT_EQ(parse(""), 0);
    std::string text = dump();
    // Lines are grouped by their first word, since a keyword may take several lines. A line
    // without a blank becomes its own key, as find then returns npos and substr takes everything.
    std::map<std::string, std::vector<std::string>> by_keyword;
    for (const std::string &l : lines(text))
        by_keyword[l.substr(0, l.find(' '))].push_back(l);

    std::vector<OptionEntry> options = readOptionDefinitions();
    // Without this floor a missing or misread definitions file would leave the loop with nothing
    // to check, and the test would pass.
    ASSERT_GT(options.size(), 150u);
    int checked = 0;
    for (const OptionEntry &o : options) {
        if (o.loc == "none" || typeUnavailable(o.type) || o.ifdef == "USE_DNSSERVERS")
            continue;
        // An option with neither a default nor a conditional default has no value after an empty
        // file, so no dump line can be demanded.
        if (o.def == "none" && o.if_none.empty())
            continue;
        if (o.type == "acl_access" || o.type == "body_size")
            continue;  // below: what the defaults make of an absent "all"
        EXPECT_TRUE(by_keyword.count(o.name)) << "no dump line for " << o.name;
        ++checked;
    }
    // Guards the skips above: if a change to the definitions made them swallow too many options,
    // this count would fall and the test would fail.
    EXPECT_GT(checked, 120);

    // Without an ACL "all", a built-in "deny all" still denies everything
    // and a built-in "allow all" leaves its list empty, which allows.
    for (const char *line : {"http_access deny\n", "icp_access deny\n"})
        EXPECT_THAT(text, HasSubstr(line));
    EXPECT_EQ(by_keyword.count("http_reply_access"), 0u);
    EXPECT_EQ(by_keyword.count("reply_body_max_size"), 0u);
    // Once "all" is defined, the same built-in rules can name it, so the lines missing or cut
    // short above now appear in full.
    ASSERT_EQ(parse("acl all src all\n"), 0);
    text = dump();
    for (const char *line : {"http_access deny all\n", "http_reply_access allow all\n", "icp_access deny all\n",
                             "reply_body_max_size 0 allow all\n"})
        EXPECT_THAT(text, HasSubstr(line));

    // The representation of a few values.
    for (const char *line : {"http_port 0.0.0.0:3128", "icp_port 3130", "udp_incoming_address 0.0.0.0",
                             "dead_peer_timeout 10 seconds", "cache_mem 8388608 bytes",
                             "quick_abort_min 16 KB", "cache_replacement_policy lru",
                             "debug_options ALL,1", "mime_table etc/mime.conf", "log_ip_on_direct on",
                             "emulate_httpd_log off", "ftp_list_width 32", "uri_whitespace strip",
                             "announce_period 31536000 seconds", "dns_timeout 120 seconds",
                             "coredump_dir none", "delay_initial_bucket_level 50", "forwarded_for on",
                             "client_lifetime 86400 seconds", "memory_pools_limit 5242880 bytes"})
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n"));
}

TEST_F(ConfigFile, DumpReadsBackToTheSameConfiguration)
{
    ASSERT_EQ(parse("http_port 127.0.0.1:8080 9090\nhierarchy_stoplist \"a b\" c\nmaximum_object_size none\n"
                    "debug_options ALL,1 33,2\nuri_whitespace encode\n"
                    "cache_replacement_policy heap LFUDA\n"),
              0);
    std::string first = dump();
    // The dump itself is used as a configuration file; a count of 0 means that the reader
    // recognised each line the dump produced.
    ASSERT_EQ(parse(first), 0);
    std::string second = dump();
    // A word with a blank loses its quotes in the dump ("a b" reads back as
    // two words); every other line reads back unchanged.
    auto without_stoplist = [](const std::vector<std::string> &v) {
        // The stoplist lines are taken out of both dumps before they are compared, and are checked
        // separately below.
        std::vector<std::string> out;
        for (const std::string &l : v)
            if (l.rfind("hierarchy_stoplist", 0) != 0)
                out.push_back(l);
        return out;
    };
    EXPECT_EQ(without_stoplist(lines(first)), without_stoplist(lines(second)));
    // The first file had two words, "a b" and c. Their dump carries no quotes, so reading it gives
    // three.
    EXPECT_THAT(second, HasSubstr("hierarchy_stoplist a\nhierarchy_stoplist b\nhierarchy_stoplist c\n"));
    // These values come from the second parse, so they show that "none" and "encode" survive being
    // written out and read again, not just that they were understood once.
    EXPECT_EQ(Config.maximum_object_size, CONFIG_SIZE_NONE);
    EXPECT_EQ(Config.uri_whitespace, URI_WHITESPACE_ENCODE);
}

TEST_F(ConfigFile, StructuredLinesDumpAsWritten)
{
    // Each line is spelled the way the dump spells it, such as two hex digits for a TOS and a
    // dotted netmask, because the check below looks for exact text. ACLs stand before the lines
    // that name them.
    const std::vector<std::string> written = {
        "acl all src 0.0.0.0/0.0.0.0",
        "acl lan src 10.0.0.0/255.0.0.0",
        "tcp_outgoing_tos 0x10 lan",
        "tcp_outgoing_tos 0x00 !lan",
        "tcp_outgoing_address 127.0.0.2 lan",
        "reply_body_max_size 1000 allow lan",
        "reply_body_max_size 0 allow all",
        "header_access User-Agent deny all",
        "header_access X-Private allow lan",
        "header_replace User-Agent Velko",
        "delay_pools 2",
        "delay_class 1 3",
        "delay_access 1 allow lan",
        "delay_parameters 1 1000/2000 300/400 50/60",
        "delay_class 2 1",
        "delay_parameters 2 -1/-1",
    };
    std::string text;
    for (const std::string &l : written)
        text += l + "\n";
    // The credential line is added apart from the list because it does not dump as written: its
    // secret is masked.
    ASSERT_EQ(parse(text + "header_replace Authorization Basic c2VjcmV0\n"), 0);
    std::string first = dump();
    for (const std::string &l : written) {
        if (l.rfind("acl ", 0) != 0)
            EXPECT_THAT(first, HasSubstr(l + "\n"));
    }
    EXPECT_THAT(first, HasSubstr("header_replace Authorization Basic ***\n"));
    EXPECT_THAT(first, testing::Not(HasSubstr("c2VjcmV0")));
    // the dump reads back to the same configuration
    ASSERT_EQ(parse(first), 0);
    // Equal dumps do not mean equal credentials. The masked line reads back with "***" as its
    // value and is masked to the same text again.
    EXPECT_EQ(lines(dump()), lines(first));
}
