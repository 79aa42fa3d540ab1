// The access-check engine: answers of the fast and non-blocking entry
// points, lookups with fake caches (synchronous and held answers), the
// callback-data rules, proxy authentication with BLOCK and max_user_ip.
#include "acl_test_env.h"

#include "server/ipcache.h"

#include <gmock/gmock.h>

#include <map>
#include <set>

using acl_test::AclTest;
using testing::HasSubstr;

namespace {

// The fake caches and lookups of one test.
struct Fakes {
    std::map<std::string, std::vector<std::string>> resolved;  // host -> addresses
    std::map<std::string, std::string> names;                   // address -> name
    std::set<std::string> ip_cached, name_cached;               // filled after a lookup
    bool hold = false;                                          // keep the callback for later
    // Holds one answer at a time: a second lookup started while `hold` is set overwrites the
    // first, whose callback then never runs.
    std::function<void()> pending;
    int lookups = 0;
    // Backing storage for `list.in_addrs`, so a list returned by fakeIpGet is good only until the
    // next call of fakeIpGet.
    std::vector<struct in_addr> addr_store;
    ipcache_addrlist list{};
    // authentication
    int auth_result = 1;
    const char *user = "alice";
    // Match results stored by the engine hang off this head, which fakeAuthUser hands out whatever
    // the user name is. A test that changes `user` or `auth_result` must flush it to get a fresh
    // decision.
    DlinkHead cache{};
    int block_served = 0;
    time_t first_block = 0;
    int ip_count = 1;
    int ip_removed = 0, ip_flushed = 0;
    time_t now = 1000000;
};
// The hooks are plain function pointers with no context argument, so they reach the state of the
// running test through this global. SetUp points it at the fixture's member and TearDown clears
// it.
Fakes *fakes;

const ipcache_addrlist *fakeIpGet(const char *host, int)
{
    // A host stays unknown until a lookup has run for it, even when `resolved` already lists it;
    // this is what forces the engine to start a lookup.
    if (!fakes->ip_cached.count(host))
        return nullptr;
    auto it = fakes->resolved.find(host);
    fakes->addr_store.clear();
    if (it != fakes->resolved.end())
        for (const std::string &a : it->second) {
            struct in_addr x;
            inet_pton(AF_INET, a.c_str(), &x);
            fakes->addr_store.push_back(x);
        }
    if (fakes->addr_store.empty())
        return nullptr;  // negative entry
    // The pointer is taken after the loop because push_back may move the vector's storage.
    fakes->list.in_addrs = fakes->addr_store.data();
    fakes->list.count = (unsigned char)fakes->addr_store.size();
    return &fakes->list;
}

// Answers before returning unless `hold` is set, in which case the test plays the answer later by
// calling `pending`. The synchronous way makes the engine cope with a callback that arrives while
// it is still starting the lookup.
void fakeIpLookup(const char *host, ACL_IP_CB *cb, void *data)
{
    fakes->lookups++;
    // Copied because a held answer runs after this function has returned, when the caller's string
    // may be gone.
    std::string h = host;
    auto answer = [h, cb, data] {
        // Marked before fakeIpGet is called, which would otherwise report a miss even for a host
        // that resolves.
        fakes->ip_cached.insert(h);
        cb(fakeIpGet(h.c_str(), 0), data);
    };
    if (fakes->hold)
        fakes->pending = answer;
    else
        answer();
}

// Keys are dotted text made by inet_ntop, so tests must write addresses in that form. A name never
// looked up and a failed lookup both give nullptr; the returned text belongs to `names`.
const char *fakeNameGet(struct in_addr a, int)
{
    char b[20];
    inet_ntop(AF_INET, &a, b, sizeof(b));
    if (!fakes->name_cached.count(b))
        return nullptr;
    auto it = fakes->names.find(b);
    return it == fakes->names.end() ? nullptr : it->second.c_str();
}

// Twin of fakeIpLookup for reverse lookups. It shares the `lookups` counter and the single
// `pending` slot with it, so a count of 2 can mean one lookup of each kind.
void fakeNameLookup(struct in_addr a, ACL_NAME_CB *cb, void *data)
{
    fakes->lookups++;
    char b[20];
    inet_ntop(AF_INET, &a, b, sizeof(b));
    std::string key = b;
    auto answer = [key, a, cb, data] {
        fakes->name_cached.insert(key);
        cb(fakeNameGet(a, 0), data);
    };
    if (fakes->hold)
        fakes->pending = answer;
    else
        answer();
}

int fakeAuthCheck(auth_user_request **, http_hdr_type, request_t *, ConnStateData *, struct in_addr)
{
    return fakes->auth_result;
}

int fakeAuthUser(request_t *, AclAuthUser *u)
{
    // The engine gets pointers into the fixture, not copies, so block state and cached matches
    // carry over from one check to the next within a test and can be read back by it.
    u->user_name = fakes->user;
    u->proxy_match_cache = &fakes->cache;
    u->block_served = &fakes->block_served;
    u->first_block = &fakes->first_block;
    return 1;
}

int fakeIpCount(request_t *)
{
    return fakes->ip_count;
}

void fakeIpRemove(request_t *, struct in_addr)
{
    fakes->ip_removed++;
}

void fakeIpFlush(request_t *)
{
    fakes->ip_flushed++;
}

time_t fakeNow(void)
{
    return fakes->now;
}

class AclCheck : public AclTest {
protected:
    // The table is cleared as a whole before the fakes go in, so a hook set by an earlier test
    // cannot linger. A test may empty it again to act as if no lookup service existed.
    void SetUp() override
    {
        AclTest::SetUp();
        fakes = &f_;
        aclLookups = AclLookupServices{};
        aclLookups.ipcacheGet = fakeIpGet;
        aclLookups.ipcacheLookup = fakeIpLookup;
        aclLookups.fqdncacheGetCachedName = fakeNameGet;
        aclLookups.fqdncacheLookup = fakeNameLookup;
        aclLookups.authenticateCheckRequest = fakeAuthCheck;
        aclLookups.authUserOf = fakeAuthUser;
        aclLookups.authUserIpCount = fakeIpCount;
        aclLookups.authUserIpRemove = fakeIpRemove;
        aclLookups.authUserIpFlush = fakeIpFlush;
        aclTimeNow = fakeNow;
    }

    void TearDown() override
    {
        // The list head lives in this fixture, so its entries have to be released before the
        // fixture goes. `fakes` is cleared last, which keeps the hooks usable while the base class
        // cleans up.
        aclCacheMatchFlush(&f_.cache);
        AclTest::TearDown();
        fakes = nullptr;
    }

    // Both entry points must agree where no lookup is involved.
    void expectBoth(const acl_access *list, request_t *r, int answer, const std::string &what)
    {
        EXPECT_EQ(fast(list, r), answer) << "fast: " << what;
        EXPECT_EQ(nonBlocking(list, r), answer) << "non-blocking: " << what;
    }

    Fakes f_;
    // cbdataCount at a chosen moment; tests compare later counts with it to find leaked or
    // prematurely freed blocks.
    int baseline_ = 0;
};

// Answer 1 is access allowed and 0 is access denied. For example, `allow lan ex safe` with port
// 8080 matches on lan and ex but fails on safe, so the check moves on to `deny all` and gives 0.
TEST_F(AclCheck, AnswerTableThroughBothEntryPoints)
{
    config("acl all src all\n"
           "acl lan src 10.0.0.0/8\n"
           "acl ex dstdomain .example.com\n"
           "acl safe port 80 443\n"
           "acl get method GET\n");
    struct Case {
        const char *lines;  // empty: the empty list
        const char *url;
        const char *client;
        int answer;
    } cases[] = {
        {"", "http://www.example.com/", "10.0.0.1", 1},
        // no line matches: the opposite of the last line
        {"http_access deny ex\n", "http://other.org/", "10.0.0.1", 1},
        {"http_access allow ex\n", "http://other.org/", "10.0.0.1", 0},
        {"http_access allow lan\nhttp_access deny ex\n", "http://other.org/", "11.0.0.1", 1},
        {"http_access deny ex\nhttp_access allow lan\n", "http://other.org/", "11.0.0.1", 0},
        // first match decides
        {"http_access deny ex\nhttp_access allow all\n", "http://www.example.com/", "10.0.0.1", 0},
        {"http_access allow lan\nhttp_access deny all\n", "http://www.example.com/", "10.0.0.1", 1},
        // every reference of a line must match
        {"http_access allow lan ex\nhttp_access deny all\n", "http://other.org/", "10.0.0.1", 0},
        {"http_access allow lan ex safe get\nhttp_access deny all\n", "http://www.example.com/", "10.9.9.9", 1},
        {"http_access allow lan ex safe\nhttp_access deny all\n", "http://www.example.com:8080/", "10.9.9.9", 0},
        // negation
        {"http_access deny !safe\nhttp_access allow all\n", "http://www.example.com:25/", "10.0.0.1", 0},
        {"http_access deny !safe\nhttp_access allow all\n", "http://www.example.com/", "10.0.0.1", 1},
        {"http_access allow !lan\n", "http://a.b/", "10.0.0.1", 0},
        {"http_access allow !lan\n", "http://a.b/", "192.168.0.1", 1},
    };
    for (const Case &c : cases) {
        // A list per row keeps the rows independent: the last line decides the default answer, so
        // lines left from another row would change the result.
        acl_access **list = newList();
        config(c.lines, list);
        expectBoth(*list, request(c.url, c.client), c.answer, std::string(c.lines) + c.url + " from " + c.client);
    }
}

TEST_F(AclCheck, UnknownAclNamesNeverWidenAccess)
{
    config("acl lan src 10.0.0.0/8\n");
    struct Case {
        const char *lines;
        const char *client;
        int answer;
    } cases[] = {
        // the closing default without an "all" ACL still closes
        {"http_access deny all\n", "10.0.0.1", 0},
        {"http_access deny\n", "192.168.0.1", 0},
        {"http_access allow lan\nhttp_access deny all\n", "192.168.0.1", 0},
        {"http_access allow lan\nhttp_access deny all\n", "10.0.0.1", 1},
        // a deny line only loses the unknown name
        {"http_access deny !lan typo\nhttp_access allow lan\n", "192.168.0.1", 0},
        {"http_access deny !lan typo\nhttp_access allow lan\n", "10.0.0.1", 1},
        // an allow line naming one grants nothing, and still counts as the last line
        {"http_access allow lan typo\n", "10.0.0.1", 0},
        {"http_access allow lan typo\n", "192.168.0.1", 0},
        {"http_access allow !typo\n", "192.168.0.1", 0},
        {"http_access allow lan typo\nhttp_access deny lan\n", "10.0.0.1", 0},
        {"http_access allow typo\nhttp_access allow lan\n", "10.0.0.1", 1},
        {"http_access allow typo\nhttp_access allow lan\nhttp_access deny !lan\n", "192.168.0.1", 0},
    };
    for (const Case &c : cases) {
        acl_access **list = newList();
        config(c.lines, list);
        expectBoth(*list, request("http://x/", c.client), c.answer, std::string(c.lines) + " from " + c.client);
    }
    acl_access **kept = newList();
    config("http_access deny typo\nhttp_access allow lan !typo\n", kept);
    // The dump shows the asymmetry: the unknown name is gone from the deny line but kept in the
    // allow line, where it is what stops the line from matching.
    EXPECT_EQ(dumpedWith([&](StoreEntry *e) { dump_acl_access(e, "http_access", *kept); }),
              "http_access deny\nhttp_access allow lan !typo\n");
}

TEST_F(AclCheck, MatchedNameIsTheDecisiveAcl)
{
    config("acl lan src 10.0.0.0/8\nacl ex dstdomain .example.com\nacl all src all\n"
           "http_access allow lan ex\nhttp_access deny all\n");
    request_t *r = request("http://other.org/", "10.0.0.1");
    EXPECT_EQ(nonBlocking(access_, r), 0);
    // The first line fails at ex, then `all` matches on the second and settles the answer, so its
    // name replaces the earlier one.
    EXPECT_STREQ(AclMatchedName, "all");
    acl_access **one = newList();
    config("http_access allow lan ex\n", one);
    EXPECT_EQ(fast(*one, r), 0);
    // With no line matching, the name left behind is that of the ACL that failed last: lan
    // matched, ex did not, and the default of a closing allow line is 0.
    EXPECT_STREQ(AclMatchedName, "ex");
}

TEST_F(AclCheck, RequestTypesWithoutARequestNeverMatch)
{
    config("acl ex dstdomain .example.com\nacl all src all\n");
    acl_access **deny_neg = newList();
    config("http_access deny !ex\nhttp_access allow all\n", deny_neg);
    aclCheck_t *ch = aclChecklistNew(*deny_neg, nullptr, nullptr);
    // Without a request ex counts as not matching, so `!ex` matches and the deny line applies.
    // Were ex left undecided, the check would reach `allow all` and answer 1.
    std::string log = logOf([&] { EXPECT_EQ(aclCheckFast(*deny_neg, ch), 0); }, 1);
    aclChecklistFree(ch);
    EXPECT_THAT(log, HasSubstr("WARNING: 'ex' ACL is used but there is no HTTP request -- access denied."));

    // authentication types stay undecided: even a negated reference fails
    config("acl users proxy_auth REQUIRED\n");
    acl_access **auth_neg = newList();
    config("http_access allow !users\n", auth_neg);
    ch = aclChecklistNew(*auth_neg, nullptr, nullptr);
    // If users simply failed to match, `!users` would match and give 1. The 0 shows that negation
    // does not turn a missing authentication into access.
    EXPECT_EQ(aclCheckFast(*auth_neg, ch), 0);
    aclChecklistFree(ch);
}

TEST_F(AclCheck, DottedQuadDestinationWaitsForItsName)
{
    config("acl ex dstdomain .example.com\nacl none_name dstdomain none\n");
    f_.names["192.0.2.7"] = "www.example.com";
    config("http_access allow ex\n");
    request_t *r = request("http://192.0.2.7/");
    EXPECT_EQ(nonBlocking(access_, r), 1);
    EXPECT_EQ(f_.lookups, 1);
    // the fast check asks, never waits: no name yet counts as no match
    f_.name_cached.clear();
    EXPECT_EQ(fast(access_, r), 0);
    // The count has not moved: the fast check read the cache but started no lookup.
    EXPECT_EQ(f_.lookups, 1);

    // a failed reverse lookup is matched as the word "none"
    acl_access **none_list = newList();
    config("http_access allow none_name\n", none_list);
    EXPECT_EQ(nonBlocking(*none_list, request("http://198.51.100.1/")), 1);
    // A new address costs one more lookup. It has no entry in `names`, so the callback delivers
    // nullptr and the engine falls back to the word.
    EXPECT_EQ(f_.lookups, 2);
}

// One checklist carries a reply through several fast checks; made as new
// between them, each answers as a checklist of its own would, even where
// the check before it asked for a lookup.
TEST_F(AclCheck, AChecklistMadeAsNewAnswersAsANewOne)
{
    config("acl nowhere dst 255.255.255.255\nacl ex dstdomain .example.com\n"
           "acl none_name dstdomain none\nacl lan src 10.0.0.0/8\n");
    struct Case {
        const char *first;
        const char *second;
        const char *url;
    } cases[] = {
        {"http_access allow nowhere\n", "http_access allow nowhere\n", "http://unknown.test/"},
        {"http_access allow ex\n", "http_access allow none_name\n", "http://192.0.2.7/"},
        {"http_access allow ex\n", "http_access deny ex\nhttp_access allow lan\n", "http://192.0.2.7/"},
        {"http_access allow lan\n", "http_access allow nowhere\n", "http://unknown.test/"},
        {"http_access deny lan\n", "http_access allow lan\n", "http://www.example.com/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second + c.url);
        acl_access **first = newList();
        acl_access **second = newList();
        config(c.first, first);
        config(c.second, second);
        request_t *r = request(c.url);
        // The reference answer comes from a fresh checklist. It can be taken first because a fast
        // check starts no lookup and so leaves the fake caches as they were.
        const int alone = fast(*second, r);
        aclCheck_t *ch = aclChecklistNew(*first, r, nullptr);
        aclCheckFast(*first, ch);
        // Must come between the two checks. The first may have noted that it needs a lookup, and
        // the next would take that note as a lookup already done and failed.
        aclChecklistForgetLookups(ch);
        EXPECT_EQ(aclCheckFast(*second, ch), alone);
        aclChecklistFree(ch);
    }
    // without it, the second check would see the first one's wish for a lookup
    acl_access **nowhere = newList();
    config("http_access allow nowhere\n", nowhere);
    request_t *r = request("http://unknown.test/");
    aclCheck_t *ch = aclChecklistNew(*nowhere, r, nullptr);
    EXPECT_EQ(aclCheckFast(*nowhere, ch), 0);
    EXPECT_EQ(aclCheckFast(*nowhere, ch), 1);
    aclChecklistFree(ch);
    EXPECT_EQ(f_.lookups, 0);
}

TEST_F(AclCheck, DestinationAddressAfterItsLookup)
{
    config("acl net dst 192.0.2.0/24\nacl nowhere dst 255.255.255.255\n");
    f_.resolved["www.test"] = {"198.51.100.1", "192.0.2.9"};
    acl_access **net = newList();
    acl_access **nowhere = newList();
    config("http_access allow net\n", net);
    config("http_access allow nowhere\n", nowhere);
    EXPECT_EQ(nonBlocking(*net, request("http://www.test/")), 1);  // any address matches
    EXPECT_EQ(nonBlocking(*net, request("http://unknown.test/")), 0);
    // a host that does not resolve is matched as 255.255.255.255
    EXPECT_EQ(nonBlocking(*nowhere, request("http://unknown2.test/")), 1);
    EXPECT_EQ(nonBlocking(*nowhere, request("http://www.test/")), 0);
}

TEST_F(AclCheck, SourceNameLookup)
{
    config("acl local srcdomain .lan\nacl rx srcdom_regex ^pc[0-9]+\\.lan$\n");
    f_.names["10.0.0.5"] = "pc12.lan";
    config("http_access allow local rx\n");
    EXPECT_EQ(nonBlocking(access_, request("http://x/", "10.0.0.5")), 1);
    EXPECT_EQ(f_.lookups, 1);  // the regex twin shares the state
    // This address has no name, so `local` fails and the lone allow line defaults to 0.
    EXPECT_EQ(nonBlocking(access_, request("http://x/", "10.0.0.6")), 0);
}

TEST_F(AclCheck, UnavailableLookupsTakeTheFailedAnswerAndLogOnce)
{
    // Clears every hook installed by SetUp, so the engine has nothing to call for a reverse
    // lookup.
    aclLookups = AclLookupServices{};
    config("acl ex dstdomain .example.com\nacl none_name dstdomain none\nacl all src all\n");
    acl_access **l1 = newList();
    acl_access **l2 = newList();
    config("http_access allow ex\nhttp_access deny all\n", l1);
    config("http_access allow none_name\nhttp_access deny all\n", l2);
    std::string log = logOf([&] {
        EXPECT_EQ(nonBlocking(*l1, request("http://192.0.2.7/")), 0);
        // The missing service acts like a failed lookup: the address is matched as "none", which
        // satisfies none_name here, while ex in the other list does not match and leaves the
        // decision to `deny all`.
        EXPECT_EQ(nonBlocking(*l2, request("http://192.0.2.8/")), 1);
    }, 1);
    EXPECT_THAT(log, HasSubstr("host name of an address lookups are not available"));
    size_t first = log.find("not available");
    // The search starts inside the first message, so a hit could only be a second copy. Two checks
    // on different addresses ran, yet one message is expected.
    EXPECT_EQ(log.find("host name of an address lookups are not available", first + 1), std::string::npos);
}

TEST_F(AclCheck, IdentWithoutConnectionIsDenied)
{
    config("acl id ident bob\nacl all src all\n");
    config("http_access deny !id\nhttp_access allow all\n");
    std::string log = logOf([&] { EXPECT_EQ(nonBlocking(access_, request("http://x/")), 0); }, 1);
    EXPECT_THAT(log, HasSubstr("aclCheck: Can't start ident lookup. No client connection"));
    // a known ident name needs no lookup
    aclCheck_t *ch = aclChecklistNew(access_, request("http://x/"), "bob");
    EXPECT_EQ(aclCheckFast(access_, ch), 1);
    aclChecklistFree(ch);
}

TEST_F(AclCheck, CallbackDataFreedWhileALookupWaits)
{
    config("acl ex dstdomain .example.com\n");
    f_.names["192.0.2.7"] = "www.example.com";
    config("http_access allow ex\n");
    f_.hold = true;
    // Taken after the list is built, so its line is part of the baseline and only the data and the
    // checklist are counted on top.
    baseline_ = cbdataCount;
    int calls = 0;
    int *data = (int *)cbdataAllocate(CBDATA_generic_cbdata);
    aclCheck_t *ch = aclChecklistNew(access_, request("http://192.0.2.7/"), nullptr);
    // The data is filled in after this call, which works only because `hold` keeps the callback
    // from running during it.
    aclCheckNonBlocking(ch, [](int, void *d) { ++**(int **)d; }, data);
    *(int **)data = &calls;
    ASSERT_TRUE(f_.pending);
    cbdataFree(data);  // the caller went away; its lock keeps the memory
    // The late answer finds the callback data no longer valid: the engine skips the callback,
    // drops its lock and frees the checklist. Calling back anyway would hand freed data to the
    // caller's code.
    f_.pending();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(cbdataCount, baseline_);  // checklist and callback data both gone
}

TEST_F(AclCheck, ListFreedWhileALookupWaitsIsDenied)
{
    config("acl ex dstdomain .example.com\nacl all src all\n");
    f_.names["192.0.2.7"] = "www.example.com";
    config("http_access allow ex\nhttp_access allow all\n");
    f_.hold = true;
    // Both access lines already exist and are included in this count.
    baseline_ = cbdataCount;
    struct Result {
        int calls = 0;
        int answer = -1;
    } res;
    Result **data = (Result **)cbdataAllocate(CBDATA_generic_cbdata);
    *data = &res;
    // The test's own lock keeps the block in existence until the matching unlock at the end,
    // whatever the engine does with its lock.
    cbdataLock(data);
    aclCheck_t *ch = aclChecklistNew(access_, request("http://192.0.2.7/"), nullptr);
    aclCheckNonBlocking(
        ch,
        [](int answer, void *d) {
            Result *r = *(Result **)d;
            r->calls++;
            r->answer = answer;
        },
        data);
    ASSERT_TRUE(f_.pending);
    aclDestroyAccessList(&access_);  // a reconfiguration
    // Two blocks were added, the data and the checklist, and one went away, the `allow all` line.
    // The `allow ex` line survives its list because the waiting checklist holds it.
    EXPECT_EQ(cbdataCount, baseline_ + 2 - 1);  // the waited-on line is still held
    f_.pending();
    EXPECT_EQ(res.calls, 1);
    // The name that arrives would match ex and allow the request, but the rules it belonged to are
    // gone, so the answer is a denial and not a result from a stale line.
    EXPECT_EQ(res.answer, 0);
    cbdataFree(data);
    cbdataUnlock(data);
    EXPECT_EQ(cbdataCount, baseline_ - 2);  // both lines, the checklist and the data are gone
}

TEST_F(AclCheck, SynchronousLookupAnswersExactlyOnce)
{
    config("acl ex dstdomain .example.com\nacl net dst 192.0.2.0/24\n");
    f_.names["192.0.2.7"] = "www.example.com";
    f_.resolved["192.0.2.7"] = {"192.0.2.7"};
    // two lookups on one line, both answering before their start returns
    config("http_access allow ex net\n");
    baseline_ = cbdataCount;
    struct Result {
        int calls = 0;
        int answer = -1;
    } res;
    // The pointer to `res` has to be stored before the check starts, since here the callback runs
    // inside aclCheckNonBlocking.
    Result **data = (Result **)cbdataAllocate(CBDATA_generic_cbdata);
    *data = &res;
    aclCheck_t *ch = aclChecklistNew(access_, request("http://192.0.2.7/"), nullptr);
    aclCheckNonBlocking(
        ch,
        [](int answer, void *d) {
            Result *r = *(Result **)d;
            r->calls++;
            r->answer = answer;
        },
        data);
    // Each lookup calls back into the engine while the outer call is still on the stack. If both
    // the callback and the outer call carried on with the check, the caller would be answered
    // twice.
    EXPECT_EQ(res.calls, 1);
    EXPECT_EQ(res.answer, 1);
    EXPECT_EQ(f_.lookups, 2);
    cbdataFree(data);
    // The test never frees the checklist: aclCheckNonBlocking takes it over and releases it after
    // answering, unlike aclCheckFast, which leaves it to the caller.
    EXPECT_EQ(cbdataCount, baseline_);
}

// The result of the authentication hook comes before the name list: with 1 the name is compared,
// so alice passes and carol falls to `deny all`; with 0 even alice is refused; -2 ends the check
// with the third answer, 2.
TEST_F(AclCheck, ProxyAuthAnswers)
{
    config("acl users proxy_auth alice bob\nacl any proxy_auth REQUIRED\nacl all src all\n");
    config("http_access allow users\nhttp_access deny all\n");
    struct Case {
        int auth_result;
        const char *user;
        int answer;
    } cases[] = {
        {1, "alice", 1}, {1, "carol", 0}, {0, "alice", 0}, {-2, "alice", 2},
    };
    for (const Case &c : cases) {
        f_.auth_result = c.auth_result;
        f_.user = c.user;
        // Without this the match stored for alice in the first row would also be used for carol.
        aclCacheMatchFlush(&f_.cache);
        EXPECT_EQ(nonBlocking(access_, request("http://x/")), c.answer) << c.auth_result << " " << c.user;
    }
    // accelerated requests (not internal) are not authenticated at all
    f_.auth_result = 1;
    f_.user = "alice";
    request_t *acc = request("http://x/");
    acc->flags.accelerated = 1;
    // The same user with a successful authentication got 1 above; here users does not match and
    // `deny all` decides.
    EXPECT_EQ(nonBlocking(access_, acc), 0);
}

TEST_F(AclCheck, ProxyAuthResultsAreCachedPerUser)
{
    config("acl users proxy_auth alice\nacl rx proxy_auth_regex ^al\n");
    config("http_access allow users rx\n");
    request_t *r = request("http://x/");
    EXPECT_EQ(fast(access_, r), 1);
    int entries = 0;
    for (dlink_node *n = f_.cache.head; n; n = n->next)
        entries++;
    // One entry for each of the two ACLs on the line, so the list and the regex result are stored
    // separately.
    EXPECT_EQ(entries, 2);
    // a cached result wins over the list itself
    f_.user = "bob";
    // The fake gives bob the same cache, so alice's stored matches still apply. After the flush
    // bob is compared afresh and fails.
    EXPECT_EQ(fast(access_, r), 1);
    aclCacheMatchFlush(&f_.cache);
    EXPECT_EQ(fast(access_, r), 0);
}

TEST_F(AclCheck, BlockWithoutTtlHoldsOnlyTheFirstRequest)
{
    config("acl users proxy_auth alice BLOCK\nacl all src all\n");
    config("http_access allow users\nhttp_access deny all\n");
    Config.blocking_ttl = 0;
    request_t *r = request("http://x/");
    EXPECT_EQ(nonBlocking(access_, r), 1);
    // A block is reported beside the answer, not as a denial: the check still gives 1, and the
    // caller has to look at AclBlockedAcl to see that the request should be held.
    EXPECT_EQ(AclBlockedAcl, aclLookupByName("users"));
    EXPECT_EQ(nonBlocking(access_, r), 1);
    EXPECT_EQ(AclBlockedAcl, nullptr);
}

TEST_F(AclCheck, BlockWithTtlHoldsUntilItEnds)
{
    config("acl plain proxy_auth alice\nacl users proxy_auth alice BLOCK\n");
    acl_access **plain = newList();
    config("http_access allow plain\n", plain);
    config("http_access allow users\n");
    Config.blocking_ttl = 60;
    request_t *r = request("http://x/");
    // the period starts with the first match through any ACL
    EXPECT_EQ(fast(*plain, r), 1);
    // plain has no BLOCK option, so it starts the period without holding the request itself.
    EXPECT_EQ(AclBlockedAcl, nullptr);
    EXPECT_EQ(f_.first_block, f_.now);
    time_t start = f_.now;
    struct Step {
        time_t at;
        // The steps share state and their order matters. With a period of 60 seconds, +60 is still
        // held and +61 is not; the final step back to +5 shows that a period once ended stays
        // ended.
        bool blocked;
    } steps[] = {{start + 1, true}, {start + 60, true}, {start + 61, false}, {start + 5, false}};
    for (const Step &s : steps) {
        f_.now = s.at;
        EXPECT_EQ(fast(access_, r), 1);
        EXPECT_EQ(AclBlockedAcl != nullptr, s.blocked) << "at +" << s.at - start;
    }
}

// The limit must be exceeded, not just reached: strict with 1 matches at 2 addresses, loose with 2
// matches at 3. On a match, `-s` removes the requesting address from the user's record, while the
// plain form flushes the whole record.
TEST_F(AclCheck, MaxUserIp)
{
    config("acl strict max_user_ip -s 1\nacl loose max_user_ip 2\n");
    acl_access **strict = newList();
    acl_access **loose = newList();
    config("http_access deny strict\n", strict);
    config("http_access deny loose\n", loose);
    request_t *r = request("http://x/");
    f_.ip_count = 1;
    EXPECT_EQ(fast(*strict, r), 1);
    EXPECT_EQ(f_.ip_removed, 0);
    f_.ip_count = 2;
    EXPECT_EQ(fast(*strict, r), 0);
    EXPECT_EQ(f_.ip_removed, 1);
    EXPECT_EQ(fast(*loose, r), 1);
    f_.ip_count = 3;
    EXPECT_EQ(fast(*loose, r), 0);
    EXPECT_EQ(f_.ip_flushed, 1);
}

int threeConnections(struct in_addr)
{
    return 3;
}

TEST_F(AclCheck, MaxconnAndUnavailableCounts)
{
    config("acl two maxconn 2\nacl three maxconn 3\n");
    acl_access **two = newList();
    acl_access **three = newList();
    config("http_access deny two\n", two);
    config("http_access deny three\n", three);
    request_t *r = request("http://x/");
    // without the client database the count is unknown: no match
    EXPECT_EQ(fast(*two, r), 1);
    aclServices.clientdbConnections = threeConnections;
    EXPECT_EQ(fast(*two, r), 0);
    // Three connections exceed a limit of 2 but not a limit of 3.
    EXPECT_EQ(fast(*three, r), 1);
}

// The end minute is included in full: 17:00:59 still matches and 17:01:00 does not. The last row
// is noon five days after Monday, a Saturday, which MTWHF leaves out.
TEST_F(AclCheck, TimeAclsReadTheInjectedClock)
{
    config("acl work time MTWHF 09:00-17:00\nacl all src all\n");
    config("http_access allow work\nhttp_access deny all\n");
    const time_t monday = 1704067200;  // 2024-01-01 00:00 UTC, a Monday; TZ is UTC
    struct Case {
        time_t at;
        int answer;
    } cases[] = {
        {monday + 9 * 3600 - 1, 0}, {monday + 9 * 3600, 1}, {monday + 17 * 3600 + 59, 1},
        {monday + 17 * 3600 + 60, 0}, {monday + 5 * 86400 + 12 * 3600, 0},
    };
    request_t *r = request("http://x/");
    for (const Case &c : cases) {
        f_.now = c.at;
        expectBoth(access_, r, c.answer, std::to_string(c.at - monday));
    }
}

// Each list is a single deny line, so 0 means the pattern matched and 1 that it did not. Escapes
// are decoded first: `%73ecret` becomes "secret", `a%20b` satisfies `[[:space:]]`, and `gu%65st`
// becomes "guest".
TEST_F(AclCheck, UrlTypesMatchTheWholeDecodedUrl)
{
    config("acl secret url_regex secret$\nacl path urlpath_regex ^/a[[:space:]]b$\nacl login urllogin ^guest$\n");
    struct Case {
        const char *acl;
        const char *url;
        int answer;
    } cases[] = {
        {"secret", "http://h/x%00secret", 0},  // %00 cannot cut the text short
        {"secret", "http://h/%73ecret", 0},
        {"secret", "http://h/plain", 1},
        {"path", "http://h/a%20b", 0},
        {"path", "http://h/a", 1},
        {"login", "ftp://guest@h/", 0},
        {"login", "ftp://gu%65st@h/", 0},
        {"login", "ftp://other@h/", 1},
    };
    for (const Case &c : cases) {
        acl_access **list = newList();
        config(std::string("http_access deny ") + c.acl + "\n", list);
        expectBoth(*list, request(c.url), c.answer, std::string(c.acl) + " " + c.url);
    }
}

TEST_F(AclCheck, RequestFieldTypes)
{
    config("acl br browser ^Mozilla\nacl ref referer_regex example\n"
           "acl rq req_mime_type ^text/\nacl rp rep_mime_type ^image/\n"
           "acl mp myport 3128\nacl me myip 192.168.0.0/16\nacl ftp proto FTP\n");
    request_t *r = request("http://h/");
    httpHeaderAddString(&r->header, HDR_USER_AGENT, "Mozilla/5.0");
    httpHeaderAddString(&r->header, HDR_CONTENT_TYPE, "text/plain");
    // Has neither header, so browser and req_mime_type must treat an absent field as no match.
    request_t *bare = request("ftp://h/");
    struct Case {
        const char *acl;
        request_t *req;
        // Doubles as the expected answer: with one allow line a match gives 1 and a miss gives 0.
        // `rp` misses even though the request has a Content-Type, because it looks at the reply
        // and there is none here.
        int match;
    } cases[] = {
        {"br", r, 1},   {"br", bare, 0},   {"ref", r, 0},  {"rq", r, 1},  {"rq", bare, 0},
        {"rp", r, 0},   {"mp", r, 1},      {"me", r, 1},   {"ftp", r, 0}, {"ftp", bare, 1},
    };
    for (const Case &c : cases) {
        acl_access **list = newList();
        config(std::string("http_access allow ") + c.acl + "\n", list);
        expectBoth(*list, c.req, c.match, c.acl);
    }
}

}  // namespace
