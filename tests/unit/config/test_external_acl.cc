// External ACL helpers: external_acl_type lines and their dump, the
// refusals of bad lines, and the question a request gives (values quoted
// so that none can split into more words of the helper line). The helper
// exchange itself runs end to end against a real helper script.

#include "acl_test_env.h"

#include "config/cache_cf.h"
#include "config/external_acl.h"

#include <gmock/gmock.h>

using testing::HasSubstr;

namespace {

class ExternalAcl : public acl_test::AclTest {
protected:
    void TearDown() override
    {
        acl_test::AclTest::TearDown();
        free_external_acl_helper(&Config.external_acl_type);
    }
    std::string dumpTypes()
    {
        return dumpedWith([](StoreEntry *e) { dump_external_acl_helper(e, "external_acl_type", Config.external_acl_type); });
    }
    // The question of a GET for url with the header lines given, for the
    // ACL named "x" of the definition line.
    std::string key(const std::string &def, const std::string &args, const std::string &headers,
                    const char *ident = nullptr)
    {
        config(def + "\nacl x external t" + args + "\n");
        request_t *r = request("http://origin.example:8080/path");
        httpHeaderParseFields(&r->header, headers.data(), headers.data() + headers.size());
        aclCheck_t *ch = aclChecklistNew(nullptr, r, ident);
        char *k = externalAclMakeKey(ch, (const external_acl_data *)aclLookupByName("x")->data);
        std::string out = k ? k : "(null)";
        if (!k)
            out += ch->state[ACL_IDENT] == CHECK_STATE_WANTED ? " ident wanted" : "";
        xfree(k);
        aclChecklistFree(ch);
        aclDestroyAcls(&Config.acl);
        free_external_acl_helper(&Config.external_acl_type);
        return out;
    }
};

TEST_F(ExternalAcl, TypeLinesDumpBack)
{
    struct {
        const char *line;
        const char *dump;
    } cases[] = {
        {"external_acl_type a %SRC /bin/helper", "external_acl_type a %SRC /bin/helper\n"},
        {"external_acl_type b ttl=60 %SRC %{User-Agent} /bin/h -x \"two words\"",
         "external_acl_type b ttl=60 %SRC %{User-Agent} /bin/h -x two words\n"},
        // concurrency= sets what children= does; the later one holds
        {"external_acl_type c children=3 concurrency=7 %DST /h", "external_acl_type c concurrency=7 %DST /h\n"},
        {"external_acl_type d negative_ttl=5 %PORT /h", "external_acl_type d negative_ttl=5 %PORT /h\n"},
        {"external_acl_type e ttl=10 negative_ttl=10 %METHOD /h", "external_acl_type e ttl=10 %METHOD /h\n"},
        // cache size and quoting are not dumped
        {"external_acl_type f cache=2 quote=url %PROTO %IDENT %LOGIN /h",
         "external_acl_type f %PROTO %IDENT %LOGIN /h\n"},
        {"external_acl_type g %{X-Thing:;part} %{Cookie:session} /h",
         "external_acl_type g %{X-Thing:part} %{Cookie:session} /h\n"},
    };
    for (const auto &c : cases) {
        config(std::string(c.line) + "\n");
        EXPECT_EQ(dumpTypes(), c.dump) << c.line;
        free_external_acl_helper(&Config.external_acl_type);
    }
}

TEST_F(ExternalAcl, TheQuestion)
{
    struct {
        std::string def;
        std::string args;
        std::string headers;
        std::string want;
    } cases[] = {
        {"external_acl_type t %SRC %{User-Agent} /h", "", "User-Agent: Mozilla 5.0\r\n", "10.0.0.1 \"Mozilla 5.0\""},
        {"external_acl_type t %SRC %{User-Agent} /h", "", "", "10.0.0.1 -"},
        // a tab or a quote stays inside the one word
        {"external_acl_type t %{X-Test} /h", "", "X-Test: a\tb\r\n", "\"a\tb\""},
        {"external_acl_type t %{X-Test} /h", "", "X-Test: say \"hi\"\r\n", "\"say \\\"hi\\\"\""},
        {"external_acl_type t quote=url %{X-Test} /h", "", "X-Test: a b\tc\r\n", "a%20b%09c"},
        {"external_acl_type t %DST %PORT %PROTO %METHOD /h", "", "", "origin.example 8080 http GET"},
        {"external_acl_type t %SRC /h", " arg1 arg2", "", "10.0.0.1 arg1 arg2"},
        // one member of a list: by name, its value
        {"external_acl_type t %{Cache-Control:max-age} /h", "", "Cache-Control: no-cache, max-age=60\r\n", "60"},
        {"external_acl_type t %{X-List:;b} /h", "", "X-List: a=1; b=two words\r\n", "\"two words\""},
        {"external_acl_type t %LOGIN /h", "", "", "-"},  // no authenticated user
        {"external_acl_type t %IDENT /h", "", "", "(null) ident wanted"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(key(c.def, c.args, c.headers), c.want) << c.def << " | " << c.headers;
    EXPECT_EQ(key("external_acl_type t %IDENT %SRC /h", "", "", "bob smith"), "\"bob smith\" 10.0.0.1");
}

TEST_F(ExternalAcl, AclDataDumpsAsOneWord)
{
    config("external_acl_type t %SRC /h\nacl x external t a b\n");
    EXPECT_EQ(words(aclLookupByName("x")), std::vector<std::string>{"t a b"});
}

using ExternalAclDeathTest = ExternalAcl;

TEST_F(ExternalAclDeathTest, BadLinesAreBungled)
{
    const char *lines[] = {
        "external_acl_type",
        "external_acl_type t %{User-Agent /h",  // the brace never closes
        "external_acl_type t %FOO /h",
        "external_acl_type t /h",               // no format
        "external_acl_type t %SRC",             // no program
        "external_acl_type t %SRC /h\nacl x external nosuch",
        "external_acl_type t %SRC /h\nacl x external",
        "external_acl_type t %SRC /h\nacl x external t\nacl x external t",  // the name twice
    };
    for (const char *line : lines)
        EXPECT_DEATH(config(std::string(line) + "\n"), "Bungled") << line;
}

}  // namespace
