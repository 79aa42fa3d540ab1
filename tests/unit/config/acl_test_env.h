// Shared set-up of the ACL tests: pools, header tables, configuration lines
// fed to the value types as the file parser does, requests, log capture.
#pragma once

#include "config/acl.h"
#include "config/acl_check.h"
#include "config/cf_types.h"
#include "core/MemBuf.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/mem.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/url.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace acl_test {

struct Env : testing::Environment {
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        memInit();
        cbdataInit();
        httpHeaderModuleInit();
        urlInitialize();
        aclInitPools();
        // generic_cbdata records hold one int in these tests
        cbdataSetupType(CBDATA_generic_cbdata, "generic_cbdata", sizeof(long long), nullptr);
    }
};

inline const testing::Environment *const env = testing::AddGlobalTestEnvironment(new Env);

inline int fakeSchemes(void)
{
    return 1;
}

class AclTest : public testing::Test {
protected:
    void SetUp() override
    {
        cfg_filename = "test.conf";
        config_lineno = 1;
        saved_services_ = aclServices;
        saved_lookups_ = aclLookups;
        aclServices.authSchemesCompiled = fakeSchemes;
        aclServices.authSchemesConfigured = fakeSchemes;
        Config.blocking_ttl = 0;
    }

    void TearDown() override
    {
        for (acl_access **l : lists_)
            aclDestroyAccessList(l);
        aclDestroyAcls(&Config.acl);
        aclFreeDenyInfoList(&deny_);
        for (request_t *r : requests_)
            requestRelease(r);
        aclServices = saved_services_;
        aclLookups = saved_lookups_;
        aclTimeNow = saved_clock_;
        AclMatchedName = nullptr;
        AclBlockedAcl = nullptr;
    }

    // Leaves the tokenizer as the line dispatcher does: the keyword taken.
    void startLine(const std::string &line)
    {
        snprintf(config_input_line, sizeof(config_input_line), "%s", line.c_str());
        snprintf(buf_, sizeof(buf_), "%s", line.c_str());
        ASSERT_NE(strtok(buf_, w_space), nullptr);
    }

    // Runs fn on every non-empty line of text, the tokenizer left at the
    // line's first word, as the file parser does.
    void forEachLine(const std::string &text, const std::function<void(const std::string &)> &fn)
    {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (line.empty())
                continue;
            config_lineno++;
            startLine(line);
            fn(line);
        }
    }

    // Feeds "acl" lines to the ACL list and every other line to the parse
    // routine its keyword names in parsers.
    void feed(const std::string &text, const std::map<std::string, std::function<void()>> &parsers)
    {
        forEachLine(text, [&](const std::string &line) {
            const std::string kw = line.substr(0, line.find(' '));
            auto it = parsers.find(kw);
            if (kw == "acl")
                parse_acl(&Config.acl);
            else if (it == parsers.end())
                ADD_FAILURE() << "unexpected line: " << line;
            else
                it->second();
        });
    }

    // Feeds configuration lines: "acl ..." to the ACL list, "deny_info ..."
    // to the deny list, every other keyword as an access line of list.
    void config(const std::string &text, acl_access **list = nullptr)
    {
        forEachLine(text, [&](const std::string &line) {
            if (line == "acl" || line.rfind("acl ", 0) == 0)
                parse_acl(&Config.acl);
            else if (line == "deny_info" || line.rfind("deny_info ", 0) == 0)
                parse_deny_page(&deny_);
            else if (line == "external_acl_type" || line.rfind("external_acl_type ", 0) == 0)
                parse_external_acl_helper(&Config.external_acl_type);
            else
                parse_acl_access(list ? list : &access_);
        });
    }

    acl_access **newList()
    {
        acl_access **l = new acl_access *(nullptr);
        lists_.push_back(l);
        owned_.emplace_back(l);
        return l;
    }

    // Log lines of section 28 and 3 up to the level while fn runs.
    static std::string logOf(const std::function<void()> &fn, int level = 3)
    {
        int s28 = debugLevels[28], s3 = debugLevels[3], se = stderr_debug_level;
        debugLevels[28] = level;
        debugLevels[3] = level;
        stderr_debug_level = 10;
        testing::internal::CaptureStderr();
        fn();
        std::string out = testing::internal::GetCapturedStderr();
        debugLevels[28] = s28;
        debugLevels[3] = s3;
        stderr_debug_level = se;
        return out;
    }

    static std::string dumpedWith(const std::function<void(StoreEntry *)> &fn)
    {
        MemBuf mb;
        memBufDefInit(&mb);
        MemBuf *saved = configSetDumpTarget(&mb);
        fn(nullptr);
        configSetDumpTarget(saved);
        std::string s(mb.buf ? mb.buf : "", mb.size);
        memBufClean(&mb);
        return s;
    }

    std::string dumpAcls()
    {
        return dumpedWith([](StoreEntry *e) { dump_acl(e, "acl", Config.acl); });
    }

    static std::vector<std::string> words(const acl *a)
    {
        std::vector<std::string> out;
        wordlist *w = aclDumpGeneric(a);
        for (wordlist *v = w; v; v = v->next)
            out.emplace_back(v->key);
        wordlistFree(&w);
        return out;
    }

    request_t *request(const std::string &url, const char *client = "10.0.0.1", method_t m = METHOD_GET)
    {
        std::vector<char> u(url.begin(), url.end());
        u.push_back('\0');
        request_t *r = urlParse(m, u.data());
        EXPECT_NE(r, nullptr) << url;
        if (!r)
            return nullptr;
        requestRetain(r);
        inet_pton(AF_INET, client, &r->client_addr);
        inet_pton(AF_INET, "192.168.0.1", &r->my_addr);
        r->my_port = 3128;
        requests_.push_back(r);
        return r;
    }

    int fast(const acl_access *list, request_t *r)
    {
        aclCheck_t *ch = aclChecklistNew(list, r, nullptr);
        int answer = aclCheckFast(list, ch);
        aclChecklistFree(ch);
        return answer;
    }

    // Answer of a non-blocking check, -1 when the callback never ran.
    int nonBlocking(const acl_access *list, request_t *r)
    {
        int before = cbdataCount;
        int *data = (int *)cbdataAllocate(CBDATA_generic_cbdata);
        *data = -1;
        cbdataLock(data);
        aclCheck_t *ch = aclChecklistNew(list, r, nullptr);
        aclCheckNonBlocking(ch, [](int answer, void *d) { *(int *)d = answer; }, data);
        int answer = *data;
        cbdataFree(data);
        cbdataUnlock(data);
        // the engine freed the checklist, whatever the answer
        EXPECT_EQ(cbdataCount, before);
        return answer;
    }

    acl_access *access_ = nullptr;
    acl_deny_info_list *deny_ = nullptr;
    std::vector<acl_access **> lists_ = {&access_};
    std::vector<std::unique_ptr<acl_access *>> owned_;
    std::vector<request_t *> requests_;
    AclServices saved_services_{};
    AclLookupServices saved_lookups_{};
    time_t (*saved_clock_)(void) = aclTimeNow;
    char buf_[BUFSIZ];
};

}  // namespace acl_test
