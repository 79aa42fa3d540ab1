// Store entries: lifecycles that must leave no pooled record behind, keys,
// the cachability rules, the memory limit and the store's text output.
#include "store/store.h"
#include "tests/unit/store/disk_test_env.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/codecs.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/velkoClass.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// SetUp sets velko_curtime to this value and the clock moves only where a test moves it, so
// expected times are exact sums: with negative_ttl at 300 an abort gives expires = kNow + 300.
const time_t kNow = 1700000000;

// The records a store lifecycle allocates; each must be back to zero.
const mem_type kPools[] = {MEM_STOREENTRY, MEM_MEMOBJECT, MEM_MEM_NODE, MEM_MD5_DIGEST,
                           MEM_HTTP_REPLY, MEM_HTTP_HDR_ENTRY, MEM_REQUEST_T};

// Reads from offset 0 up to inmem_hi, so the entry must have a mem_obj and its front pages must
// still be held: memCopy refuses an offset below the chain's origin. Used on entries whose data
// stays in memory.
std::string entryBytes(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    std::string s((size_t)mem->inmem_hi, '\0');
    if (s.empty())
        return s;
    ssize_t n = memCopy(&mem->data, 0, s.data(), s.size());
    // Cut to what memCopy delivered, so a short copy shows up as a shorter string in the
    // comparison and not as trailing NUL bytes.
    s.resize((size_t)n);
    return s;
}

// A small memory policy in reference order that skips locked entries, so the
// store's purge loop can be watched.
struct TestPolicy {
    RemovalPolicy policy{};
    RemovalPurgeWalker walker{};
    // Entries in the order of their add calls. next scans from the front, so the earliest added
    // unlocked entry goes first. The pointers are borrowed: the store owns the entries.
    std::vector<StoreEntry *> order;

    // The callbacks are static and get only the RemovalPolicy, so the way back to this object is
    // _data, which the constructor points at it.
    static TestPolicy *of(RemovalPolicy *p) { return (TestPolicy *)p->_data; }
    static void add(RemovalPolicy *p, StoreEntry *e, RemovalPolicyNode *node)
    {
        // node->data doubles as the membership mark: null means not listed. Adding an entry twice
        // fails here and returns before a duplicate reaches order.
        ASSERT_EQ(node->data, nullptr);
        node->data = e;
        of(p)->order.push_back(e);
    }
    static void remove(RemovalPolicy *p, StoreEntry *e, RemovalPolicyNode *node)
    {
        // Removing an entry that is not listed is a no-op, for instance one that next already took
        // out. The test is also what makes the erase below valid, since find would return end()
        // for such an entry.
        if (!node->data)
            return;
        auto &v = of(p)->order;
        v.erase(std::find(v.begin(), v.end(), e));
        node->data = nullptr;
    }
    // One walker is embedded in the policy and reset here, so only one purge can be under way at a
    // time. Nothing is allocated, which is why done has nothing to free.
    static RemovalPurgeWalker *purgeInit(RemovalPolicy *p, int max_scan)
    {
        TestPolicy *t = of(p);
        t->walker = RemovalPurgeWalker{};
        t->walker._policy = p;
        t->walker.max_scan = max_scan;
        t->walker.Next = next;
        t->walker.Done = done;
        return &t->walker;
    }
    static StoreEntry *next(RemovalPurgeWalker *w)
    {
        auto &v = of(w->_policy)->order;
        // The scan restarts at the front on every call, while scanned adds up over the whole
        // purge. A locked entry at the front is therefore counted again each time: with m1 locked
        // before m2 and m3, the first call scans two entries and returns m2, and the second scans
        // two more and returns m3.
        for (size_t i = 0; i < v.size() && w->scanned < w->max_scan; i++) {
            w->scanned++;
            StoreEntry *e = v[i];
            if (storeEntryIsLocked(e)) {
                // A locked entry is counted and stays in order, so a later purge can take it once
                // its readers are gone.
                w->locked++;
                continue;
            }
            v.erase(v.begin() + (long)i);
            // The entry has just left order, so its membership mark must go too. Otherwise a later
            // remove for it would search for an entry that is not there and erase at end(). This
            // needs mem_obj, so it happens before the caller gets the entry.
            e->mem_obj->repl.data = nullptr;
            return e;
        }
        return nullptr;
    }
    static void done(RemovalPurgeWalker *) {}

    // policy._data keeps the address of this object, so it must not be copied or moved, and it
    // must outlive the entries listed in it.
    TestPolicy()
    {
        policy._type = "test";
        policy._data = this;
        policy.Add = add;
        policy.Remove = remove;
        policy.PurgeInit = purgeInit;
    }
};

// The abort row checks that this is still 0 right after storeAbort, which shows that the handler
// is not called from inside it.
int abort_calls = 0;
void abortHandler(void *) { abort_calls++; }

// Gives each test a fresh store with small fixed limits, a temporary directory and a captured log,
// then tears the store down and checks that no pooled record is left. A test may leave entries in
// the table, even locked ones, because storeFreeMemory in TearDown clears them; records lost in
// another way fail the pool check.
class Store : public ::testing::Test {
protected:
    std::string dir, log;

    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        eventSetup();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        urlInitialize();
    }

    void SetUp() override
    {
        // mkdtemp writes the chosen name into its argument, so it needs a writable array. dir
        // keeps a copy, since the array ends with SetUp.
        char tmpl[] = "/tmp/velko-store-XXXXXX";
        dir = mkdtemp(tmpl);
        log = dir + "/cache.log";
        debugResetForTest();
        stderr_debug_level = -1;
        // The tests search the log for the store's messages, so this section's level is raised
        // before the file is opened.
        debugLevels[20] = 3;
        debugLogFileOpen(log.c_str());
        velko_curtime = kNow;
        // 8 << 20 is 8388608 bytes, the 8192 KB that the start-up test looks for in the log.
        Config.cache_mem = 8 << 20;
        Config.maximum_object_size_in_memory = 8 << 10;
        Config.maximum_object_size = 4096 << 10;
        Config.minimum_object_size = 0;
        Config.negative_ttl = 300;
        // The bucket sums in the start-up test rest on this average of 13 KB and on the 20 objects
        // per bucket below. Changing either one changes the expected table sizes.
        Config.store_avg_object_size = 13;
        Config.store_objects_per_bucket = 20;
        Config.max_open_disk_fds = 0;
        // The store starts without a replacement policy. Tests that need one set mem_policy
        // themselves after storeInitialize has run.
        Config.memory_replacement_policy = nullptr;
        storeInitialize();
        eventFreeMemory();  // the late-release event storeInitialize queues
        store_dirs_rebuilding = 0;
        // The counters are global and would carry over from an earlier test, while the stats page
        // test expects exact zeros in the lines it does not set.
        store_check_cachable_hist = StoreCheckCachableStats{};
    }

    void TearDown() override
    {
        // The store goes first, while the swap directories and any policy setting are still in
        // place. The pool check comes after the store, the directories and the queued events have
        // been let go.
        storeFreeMemory();
        // The rebuild row frees its directories itself. This call covers a row that stopped early
        // at a failed ASSERT.
        diskTestFreeDirs();
        (void)system(("rm -rf '" + dir + "/cache'").c_str());
        // Some tests point mem_policy at a TestPolicy on their own stack. That object is gone by
        // now, and the next test must not reach it.
        mem_policy = nullptr;
        eventFreeMemory();
        expectPoolsEmpty();
        debugResetForTest();
        unlink(log.c_str());
        // rmdir removes only an empty directory, so the cache tree and the log have to be gone
        // first.
        rmdir(dir.c_str());
    }

    static void expectPoolsEmpty()
    {
        for (mem_type t : kPools)
            if (MemPools[t]) {  // a pool exists once its module has run
                // A failed EXPECT lets the loop go on, so one run names each pool that still holds
                // records.
                EXPECT_EQ(memInUse(t), 0) << memTypeLabel(t);
            }
    }

    // Flushes the debug stream first, because lines still in its buffer would be missing from the
    // file. The file grows through a test, so a match means the message was logged at some point
    // since SetUp, not just by the last call.
    std::string logText()
    {
        fflush(debugLogStream());
        std::ifstream f(log);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // With null_request_flags alone storeCreateEntry returns an entry that is already marked for
    // release and not cachable, as the first lifecycle row checks. These flags avoid that.
    static request_flags cachableFlags()
    {
        request_flags f = null_request_flags;
        f.cachable = 1;
        f.hierarchical = 1;
        return f;
    }

    // A cachable GET entry with a public key and the given reply bytes.
    static StoreEntry *publicEntry(const char *url, const std::string &bytes = "")
    {
        // The returned entry is still pending and carries the creator's lock. The caller completes
        // and unlocks it, or leaves it to storeFreeMemory.
        StoreEntry *e = storeCreateEntry(url, url, cachableFlags(), METHOD_GET);
        // If another entry holds this URL's public key, it is made private and released here, so a
        // second publicEntry call for the same URL replaces the first.
        storeSetPublicKey(e);
        // Without bytes the entry holds no data, and its last unlock removes it even though it is
        // cachable.
        if (!bytes.empty())
            storeAppend(e, bytes.data(), (int)bytes.size());
        return e;
    }

    // Reads as 0 when there is no table, so it can be called at any stage of a test.
    static int tableCount() { return store_table ? store_table->count : 0; }
};

/* ------------------------------------------------------------ lifecycles */

TEST_F(Store, LifecyclesLeaveNoPooledRecordBehind)
{
    struct Row {
        const char *name;
        std::function<void()> run;
    };
    // 5000 bytes span two pages, 4096 and 904, so the rows also give back a chain of more than one
    // page.
    const std::string body(5000, 'x');
    std::vector<Row> rows = {
        {"non-cachable entry is destroyed on unlock",
         [&] {
             StoreEntry *e = storeCreateEntry("http://a.test/", "http://a.test/", null_request_flags, METHOD_GET);
             EXPECT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE));
             EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
             EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_CACHABLE));
             // The one lock is the creator's. No reader has been added yet.
             EXPECT_EQ(e->lock_count, 1);
             storeAppend(e, body.data(), (int)body.size());
             storeComplete(e);
             // A result of 0 means the last lock is gone and this entry was destroyed, so e must
             // not be used after this line.
             EXPECT_EQ(storeUnlockObject(e), 0);
             EXPECT_EQ(tableCount(), 0);
         }},
        {"release of a locked entry marks it; the last unlock destroys it",
         [&] {
             StoreEntry *e = publicEntry("http://b.test/", body);
             storeComplete(e);
             storeLockObject(e);  // a reader
             ASSERT_EQ(storeGetPublicByUrl("http://b.test/", METHOD_GET), e);
             // Two locks are held, so the entry cannot be destroyed yet. It is made private and
             // expired at once: new lookups miss it while the reader keeps its data.
             storeRelease(e);
             EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
             EXPECT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE));
             EXPECT_EQ(e->expires, (int32_t)kNow);
             EXPECT_EQ(storeGetPublicByUrl("http://b.test/", METHOD_GET), nullptr);
             EXPECT_EQ(tableCount(), 1);
             EXPECT_EQ(storeUnlockObject(e), 1);
             EXPECT_EQ(tableCount(), 1);
             EXPECT_EQ(storeUnlockObject(e), 0);
             EXPECT_EQ(tableCount(), 0);
         }},
        {"a complete entry stays in memory after the last unlock",
         [&] {
             StoreEntry *e = publicEntry("http://c.test/", body);
             storeComplete(e);
             storeUnlockObject(e);
             // Cachable, complete, holding data and unlocked: these together let it stay findable
             // by its key with no lock on it.
             EXPECT_EQ(storeGetPublicByUrl("http://c.test/", METHOD_GET), e);
             EXPECT_EQ((int)e->mem_status, IN_MEMORY);
             EXPECT_EQ(hot_obj_count, 1);
             storeRelease(e);
             EXPECT_EQ(tableCount(), 0);
             EXPECT_EQ(hot_obj_count, 0);
         }},
        {"an entry with a swap file released during a rebuild waits for it to end",
         [&] {
             StoreEntry *e = publicEntry("http://d.test/", body);
             storeComplete(e);
             storeUnlockObject(e);
             // a directory for the file the entry claims
             diskTestParseDir("ufs " + dir + "/cache 1 1 1");
             diskTestStartDirs();
             // Only the numbers are set; the row writes no swap file. A file number in directory 0
             // is enough to make storeRelease treat the entry as having one.
             e->swap_filen = 7;
             e->swap_dirn = 0;
             store_dirs_rebuilding = 1;
             storeRelease(e);
             EXPECT_EQ(tableCount(), 1);
             // The row gave up its own lock above, so this one was taken by storeRelease to keep
             // the entry until storeLateRelease. The memory object is dropped right away.
             EXPECT_EQ(e->lock_count, 1);
             EXPECT_EQ(e->mem_obj, nullptr);
             EXPECT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE));
             EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
             storeLateRelease(nullptr);  // still rebuilding: tries again later
             EXPECT_TRUE(eventIsQueued(storeLateRelease, nullptr));
             EXPECT_EQ(tableCount(), 1);
             store_dirs_rebuilding = 0;
             storeLateRelease(nullptr);
             EXPECT_EQ(tableCount(), 0);
             EXPECT_NE(logText().find("storeLateRelease: released 1 objects"), std::string::npos);
             // Freed only after the late release, which handles an entry that refers to directory
             // 0.
             diskTestFreeDirs();
         }},
        {"log URLs equal to the URL or not both read back and are freed",
         [&] {
             // Covers three cases of the log URL: equal to the URL, different from it, and null.
             // Each has to read back as given and leave nothing behind in the pools.
             StoreEntry *same = storeCreateEntry("http://g.test/a", "http://g.test/a", cachableFlags(), METHOD_GET);
             StoreEntry *other = storeCreateEntry("http://g.test/b?q", "http://g.test/b", cachableFlags(), METHOD_GET);
             StoreEntry *none = new_StoreEntry(1, "http://g.test/c", nullptr);
             EXPECT_STREQ(same->mem_obj->log_url, "http://g.test/a");
             EXPECT_STREQ(other->mem_obj->log_url, "http://g.test/b");
             EXPECT_STREQ(other->mem_obj->url, "http://g.test/b?q");
             EXPECT_EQ(none->mem_obj->log_url, nullptr);
             // This entry came straight from new_StoreEntry, so it is freed directly and not
             // through an unlock.
             destroy_StoreEntry(none);
             for (StoreEntry *e : {same, other}) {
                 storeComplete(e);
                 storeUnlockObject(e);  // empty: released
             }
             EXPECT_EQ(tableCount(), 0);
         }},
        {"making a key public turns the old holder private and releases it",
         [&] {
             StoreEntry *old_idle = publicEntry("http://e.test/", body);
             storeComplete(old_idle);
             // Unlocked but kept in memory under its public key, so the next publicEntry for this
             // URL meets an idle holder, which can be destroyed on the spot.
             storeUnlockObject(old_idle);
             StoreEntry *fresh = publicEntry("http://e.test/");
             EXPECT_EQ(storeGetPublicByUrl("http://e.test/", METHOD_GET), fresh);
             EXPECT_EQ(tableCount(), 1);  // the idle one was destroyed at once
             EXPECT_NE(logText().find("storeSetPublicKey: Making old 'http://e.test/' private."), std::string::npos);
             // A holder that is still read survives, private, until unlocked.
             storeComplete(fresh);
             StoreEntry *newer = publicEntry("http://e.test/");
             EXPECT_EQ(storeGetPublicByUrl("http://e.test/", METHOD_GET), newer);
             EXPECT_TRUE(EBIT_TEST(fresh->flags, KEY_PRIVATE));
             EXPECT_TRUE(EBIT_TEST(fresh->flags, RELEASE_REQUEST));
             EXPECT_EQ(tableCount(), 2);
             storeUnlockObject(fresh);
             EXPECT_EQ(tableCount(), 1);
             storeComplete(newer);
             storeUnlockObject(newer);  // empty: nothing to keep in memory
         }},
        {"a reply with Vary gets a marker under the plain key and variants under theirs",
         [&] {
             const char *url = "http://f.test/page";
             // urlParse gets a writable buffer, so it is handed a copy and not the literal.
             std::string u = url;
             // This retain is the test's own reference. The entry takes a second one below, so r1
             // stays usable for lookups until the requestRelease at the end of the row.
             request_t *r1 = requestRetain(urlParse(METHOD_GET, u.data()));
             ASSERT_NE(r1, nullptr);
             r1->flags = cachableFlags();
             r1->vary_headers = xstrdup("accept-encoding=\"gzip\"");
             StoreEntry *v1 = storeCreateEntry(url, url, cachableFlags(), METHOD_GET);
             v1->mem_obj->request = requestRetain(r1);
             httpHeaderAddString(&v1->mem_obj->reply->header, HDR_VARY, "Accept-Encoding");
             // Request and memory object each get their own heap copy of the string, not a shared
             // pointer.
             v1->mem_obj->vary_headers = xstrdup(r1->vary_headers);
             // One call leads to two table entries: the marker under the plain URL key and v1
             // under a key that also depends on the vary headers.
             storeSetPublicKey(v1);

             StoreEntry *marker = storeGetPublicByUrl(url, METHOD_GET);
             ASSERT_NE(marker, nullptr);
             ASSERT_NE(marker, v1);
             EXPECT_EQ((int)marker->store_status, STORE_OK);
             // Nobody holds the marker. It stays because it is complete and in memory, so the row
             // has to release it explicitly at the end.
             EXPECT_EQ(marker->lock_count, 0);
             std::string bytes = entryBytes(marker);
             EXPECT_NE(bytes.find("HTTP/1.0 200 Internal marker object\r\n"), std::string::npos) << bytes;
             EXPECT_NE(bytes.find("Content-Type: x-velko-internal/vary\r\n"), std::string::npos) << bytes;
             EXPECT_NE(bytes.find("Vary: Accept-Encoding\r\n"), std::string::npos) << bytes;
             EXPECT_EQ(marker->expires, (int32_t)(kNow + 100000));
             EXPECT_EQ(storeGetPublicForRequest(r1), v1);

             std::string u2 = url;
             request_t *r2 = requestRetain(urlParse(METHOD_GET, u2.data()));
             r2->flags = cachableFlags();
             // Only this value differs from r1, gzip against br, and that must be enough to give
             // v2 a key of its own.
             r2->vary_headers = xstrdup("accept-encoding=\"br\"");
             StoreEntry *v2 = storeCreateEntry(url, url, cachableFlags(), METHOD_GET);
             v2->mem_obj->request = requestRetain(r2);
             httpHeaderAddString(&v2->mem_obj->reply->header, HDR_VARY, "Accept-Encoding");
             v2->mem_obj->vary_headers = xstrdup(r2->vary_headers);
             storeSetPublicKey(v2);
             EXPECT_EQ(storeGetPublicByUrl(url, METHOD_GET), marker);  // one marker only
             EXPECT_EQ(storeGetPublicForRequest(r2), v2);
             EXPECT_EQ(storeGetPublicForRequest(r1), v1);
             // The marker and two variants. A second marker would make it 4, and a shared variant
             // key would make it 2.
             EXPECT_EQ(tableCount(), 3);

             for (StoreEntry *v : {v1, v2}) {
                 storeComplete(v);
                 storeUnlockObject(v);
             }
             requestRelease(r1);
             requestRelease(r2);
             // The variants held no data and are gone; the marker stays in memory.
             EXPECT_EQ(tableCount(), 1);
             storeRelease(marker);
         }},
        {"a reply without Vary drops the request's stale mark",
         [&] {
             std::string u = "http://g.test/";
             request_t *r = requestRetain(urlParse(METHOD_GET, u.data()));
             // The request claims a variant, but the reply has no Vary header. If the mark stayed,
             // the entry would be filed under a variant key and the plain lookup below would miss
             // it.
             r->vary_headers = xstrdup("accept=\"x\"");
             StoreEntry *e = storeCreateEntry(u.c_str(), u.c_str(), cachableFlags(), METHOD_GET);
             e->mem_obj->request = requestRetain(r);
             storeSetPublicKey(e);
             // r and the entry share one request object, so the change made by storeSetPublicKey
             // is visible here.
             EXPECT_EQ(r->vary_headers, nullptr);
             EXPECT_EQ(storeGetPublicByUrl(u.c_str(), METHOD_GET), e);
             EXPECT_EQ(tableCount(), 1);
             storeComplete(e);
             storeUnlockObject(e);
             requestRelease(r);
         }},
        {"an abort negative-caches, queues the abort callback and ends the entry",
         [&] {
             StoreEntry *e = publicEntry("http://h.test/", body);
             static int CBDATA_TestAbort = 0;
             CBDATA_TestAbort = cbdataRegisterType(CBDATA_TestAbort, "TestAbort", 16, nullptr);
             void *cbd = cbdataAllocate(CBDATA_TestAbort);
             storeSetAbortHandler(e, abortHandler, cbd);
             storeAbort(e);
             // The callback runs later, from the event queue.
             EXPECT_TRUE(eventIsQueued(abortHandler, cbd));
             EXPECT_EQ(abort_calls, 0);
             EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_ABORTED));
             EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_NEGCACHED));
             EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
             EXPECT_EQ((int)e->store_status, STORE_OK);
             // An abort settles the size at what has arrived so far, the 5000 bytes of body.
             EXPECT_EQ(e->mem_obj->object_sz, 5000);
             // Cleared when the call is queued, so a second abort could not queue it again.
             EXPECT_EQ(e->mem_obj->abort.callback, nullptr);
             EXPECT_EQ(e->expires, (int32_t)(kNow + 300));
             EXPECT_FALSE(storeEntryValidToSend(e));
             // storeAbort leaves the creator's lock in place, so the creator still has to unlock
             // the entry.
             EXPECT_EQ(e->lock_count, 1);
             storeComplete(e);  // a late end of an aborted fetch changes nothing
             storeUnlockObject(e);
             EXPECT_EQ(tableCount(), 0);
             // The queued event still refers to cbd, so it is dropped before cbd is freed.
             eventFreeMemory();
             cbdataFree(cbd);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.run();
        // Checked after each row and not just in TearDown, so a record left behind is reported
        // under the name of the row that left it.
        EXPECT_EQ(tableCount(), 0);
        expectPoolsEmpty();
    }
}

TEST_F(Store, HeadLookupFallsBackToGet)
{
    std::string u = "http://head.test/x";
    request_t *r = requestRetain(urlParse(METHOD_HEAD, u.data()));
    StoreEntry *e = publicEntry(u.c_str());
    // Only a GET copy exists at this point, so the HEAD request is answered from it. Once a HEAD
    // copy is public, it is preferred.
    EXPECT_EQ(storeGetPublicForRequest(r), e);
    StoreEntry *h = storeCreateEntry(u.c_str(), u.c_str(), cachableFlags(), METHOD_HEAD);
    storeSetPublicKey(h);
    EXPECT_EQ(storeGetPublicForRequest(r), h);
    requestRelease(r);
}

// Replies look for a HEAD copy to release only once one can be there.
TEST_F(Store, HeadCopiesAreLookedForOnceOneWasMadePublic)
{
    std::string u = "http://head-seen.test/x";
    // Must be false even if an earlier test in this process made a HEAD copy public, so the mark
    // has to be cleared along with the store.
    EXPECT_FALSE(storeMayHoldPublicHead());
    publicEntry(u.c_str());
    StoreEntry *h = storeCreateEntry(u.c_str(), u.c_str(), cachableFlags(), METHOD_HEAD);
    EXPECT_FALSE(storeMayHoldPublicHead()) << "a GET copy, and a HEAD one still private";
    storeSetPublicKey(h);
    EXPECT_TRUE(storeMayHoldPublicHead());
    request_t *r = requestRetain(urlParse(METHOD_GET, u.data()));
    EXPECT_EQ(storeGetPublicForRequestMethod(r, METHOD_HEAD), h);
    requestRelease(r);
}

TEST_F(Store, PrivateKeysAreUniquePerEntry)
{
    // Same URL and method twice. Private keys must differ all the same, or the second entry could
    // not be found apart from the first in the table.
    StoreEntry *a = storeCreateEntry("http://p.test/", "http://p.test/", cachableFlags(), METHOD_GET);
    StoreEntry *b = storeCreateEntry("http://p.test/", "http://p.test/", cachableFlags(), METHOD_GET);
    EXPECT_TRUE(EBIT_TEST(a->flags, KEY_PRIVATE));
    EXPECT_NE(a->mem_obj->id, b->mem_obj->id);
    EXPECT_EQ(storeGet((const cache_key *)a->hash.key), a);
    EXPECT_EQ(storeGet((const cache_key *)b->hash.key), b);
    // Drops only the memory object. The entry itself stays in the table without one, and the
    // teardown has to cope with that.
    destroy_MemObject(a);
    storeSetPublicKey(b);
    EXPECT_FALSE(EBIT_TEST(b->flags, KEY_PRIVATE));
    storeMakeKeyPrivate(b);
    EXPECT_TRUE(EBIT_TEST(b->flags, KEY_PRIVATE));
    EXPECT_EQ(storeGetPublicByUrl("http://p.test/", METHOD_GET), nullptr);
}

TEST_F(Store, ResetForARefetchEmptiesTheEntry)
{
    // 6000 bytes take two pages, so the reset has to free a chain and not just one page.
    StoreEntry *e = publicEntry("http://reset.test/", std::string(6000, 'r'));
    std::string hdr = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n";
    ASSERT_EQ(httpReplyParseBuffer(e->mem_obj->reply, hdr.data(), hdr.data() + hdr.size()), 1);
    // Any value other than -1 would do: it makes the reset to -1 visible.
    e->timestamp = e->lastmod = e->expires = 5;
    storeEntryReset(e);
    EXPECT_EQ(e->mem_obj->inmem_hi, 0);
    EXPECT_EQ(e->mem_obj->data.head, nullptr);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 0);
    // Still exactly one reply record: the reset must neither leak the old one nor leave the entry
    // without one.
    EXPECT_EQ(memInUse(MEM_HTTP_REPLY), 1);
    EXPECT_EQ(e->mem_obj->reply->content_length, -1);
    EXPECT_EQ(e->timestamp, -1);
    EXPECT_EQ(e->lastmod, -1);
    EXPECT_EQ(e->expires, -1);
    // The entry stays usable after a reset, and new bytes start again at offset 0.
    storeAppend(e, "again", 5);
    EXPECT_EQ(entryBytes(e), "again");
}

/* ------------------------------------------------------------ length and timestamps */

TEST_F(Store, CompletionChecksTheLengthAgainstContentLength)
{
    struct Row {
        const char *header;
        int body;
        bool bad;
    } rows[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", 10, false},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", 5, true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", 15, true},
        {"HTTP/1.0 200 OK\r\n\r\n", 123, false},  // no length given
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.header) + std::to_string(r.body));
        StoreEntry *e = publicEntry("http://len.test/");
        std::string bytes = std::string(r.header) + std::string((size_t)r.body, 'b');
        HttpReply *rep = e->mem_obj->reply;
        // The test parses the header itself, so that the reply knows the declared length before
        // storeComplete compares it with the bytes appended.
        ASSERT_EQ(httpReplyParseBuffer(rep, bytes.data(), bytes.data() + bytes.size()), 1);
        storeAppend(e, bytes.data(), (int)bytes.size());
        storeComplete(e);
        // A declared length of 10 with 5 bytes of body is 5 too small, and with 15 it is 5 too
        // big. Either way the entry is marked bad and due for release; without a declared length
        // nothing can be compared.
        EXPECT_EQ(EBIT_TEST(e->flags, ENTRY_BAD_LENGTH), r.bad);
        EXPECT_EQ(EBIT_TEST(e->flags, RELEASE_REQUEST), r.bad);
        EXPECT_EQ(storeEntryBodyLength(e), r.body);
        storeUnlockObject(e);
        // The bad entry went away with its last unlock. A good one stays in memory and needs its
        // own release before the next row uses the same URL.
        if (!r.bad)
            storeRelease(e);
        EXPECT_EQ(tableCount(), 0);
    }
    EXPECT_NE(logText().find("storeEntryValidLength: 5 bytes too small"), std::string::npos);
    EXPECT_NE(logText().find("storeEntryValidLength: 5 bytes too big"), std::string::npos);
}

TEST_F(Store, TimestampsTakeTheServedDateAndAge)
{
    struct Row {
        std::string date;
        const char *age;
        time_t expect;
    } rows[] = {
        {rfc1123DateString(kNow - 50), nullptr, kNow - 50},
        {rfc1123DateString(kNow + 500), nullptr, kNow},      // in the future
        {rfc1123DateString(kNow - 50), "200", kNow - 200},   // Age says older
        {rfc1123DateString(kNow - 50), "10", kNow - 50},     // Age smaller than the date says
        {"", nullptr, kNow},                                 // no Date
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.date + (r.age ? r.age : ""));
        StoreEntry *e = publicEntry("http://ts.test/");
        std::string hdr = "HTTP/1.0 200 OK\r\n";
        if (!r.date.empty())
            hdr += "Date: " + r.date + "\r\n";
        if (r.age)
            hdr += std::string("Age: ") + r.age + "\r\n";
        hdr += "Last-Modified: " + std::string(rfc1123DateString(kNow - 1000)) + "\r\n\r\n";
        ASSERT_EQ(httpReplyParseBuffer(e->mem_obj->reply, hdr.data(), hdr.data() + hdr.size()), 1);
        storeSetTimestamps(e);
        EXPECT_EQ(e->timestamp, (int32_t)r.expect);
        EXPECT_EQ(e->lastmod, (int32_t)(kNow - 1000));
        // Marked for release so that the unlock destroys it, and the next row starts without an
        // entry for this URL.
        storeReleaseRequest(e);
        storeComplete(e);
        storeUnlockObject(e);
    }
}

// The time fields are compared as 32-bit values, whose maximum of 2147483647 falls in January
// 2038. The start of 2040 is 2208988800 seconds; wrapped, it would become -2085978496 and look
// long expired.
TEST_F(Store, TimestampsPast2038KeepTheLatestTimeRatherThanWrapping)
{
    StoreEntry *e = publicEntry("http://ts2040.test/");
    const std::string hdr = "HTTP/1.0 200 OK\r\nExpires: Sun, 01 Jan 2040 00:00:00 GMT\r\n"
                            "Last-Modified: Sun, 01 Jan 2040 00:00:00 GMT\r\n\r\n";
    ASSERT_EQ(httpReplyParseBuffer(e->mem_obj->reply, hdr.data(), hdr.data() + hdr.size()), 1);
    storeSetTimestamps(e);
    EXPECT_EQ(e->expires, INT32_MAX);
    EXPECT_EQ(e->lastmod, INT32_MAX);
    storeReleaseRequest(e);
    storeComplete(e);
    storeUnlockObject(e);
}

/* ------------------------------------------------------------ cachability */

TEST_F(Store, CheckCachableOneRowPerRule)
{
    using Setup = std::function<void(StoreEntry *)>;
    struct Row {
        const char *message;  // empty: accepted without a message
        Setup setup;
        // Points into the live global statistics, so the value can be read before and after the
        // call. Null means that the row expects no counter to move.
        int64_t *counter;
        int expect;
        bool released;
    };
    StoreCheckCachableStats &h = store_check_cachable_hist;
    // reserved_fds is a global that SetUp does not set, so its value is saved here and put back
    // after each row.
    const int saved_reserved = reserved_fds;
    std::vector<Row> rows = {
        {"NO: wrong content-length",
         [](StoreEntry *e) {
             // The header declares 10 bytes and only 3 follow, so storeComplete marks a bad
             // length. That also requests release, yet the expected message is about the length,
             // so the length has to be tested before the release request.
             std::string b = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc";
             httpReplyParseBuffer(e->mem_obj->reply, b.data(), b.data() + b.size());
             storeAppend(e, b.data(), (int)b.size());
             storeComplete(e);
         },
         &h.no.wrong_content_length, 0, true},
        {"NO: release requested", [](StoreEntry *e) { storeReleaseRequest(e); }, &h.no.release_request, 0, true},
        {"NO: not cachable", [](StoreEntry *e) { EBIT_CLR(e->flags, ENTRY_CACHABLE); }, &h.no.not_entry_cachable, 0,
         true},
        {"NO: negative cached", [](StoreEntry *e) { storeSetNegativeCached(e); }, &h.no.negative_cached, 0, false},
        {"NO: too big",
         [](StoreEntry *e) {
             Config.maximum_object_size = 10;
             // 12 bytes against a maximum of 10.
             storeAppend(e, "0123456789ab", 12);
         },
         &h.no.too_big, 0, true},
        {"NO: too small",
         [](StoreEntry *e) {
             Config.minimum_object_size = 100;
             // Nothing is appended: the declared length of 50 alone is below the minimum of 100.
             e->mem_obj->reply->content_length = 50;
         },
         &h.no.too_small, 0, true},
        {"NO: private key", [](StoreEntry *e) { storeMakeKeyPrivate(e); }, &h.no.private_key, 0, true},
        {"", [](StoreEntry *e) { e->swap_status = SWAPOUT_WRITING; }, nullptr, 1, false},
        {"NO: too many disk files open",
         [](StoreEntry *) {
             Config.max_open_disk_fds = 1;
             // Two files open against one allowed. Only the counter is set, no file is opened.
             store_open_disk_fd = 2;
         },
         &h.no.too_many_open_files, 0, true},
        {"NO: too many FD's open", [](StoreEntry *) { reserved_fds = Velko_MaxFD + 1; }, &h.no.too_many_open_fds, 0,
         true},
        {"", [](StoreEntry *) {}, &h.yes.Default, 1, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.message[0] ? r.message : "accepted");
        StoreEntry *e = publicEntry("http://cc.test/");
        r.setup(e);
        // The whole structure is saved, so one memcmp can show that no other counter moved.
        StoreCheckCachableStats before = h;
        int64_t before_counter = r.counter ? *r.counter : 0;
        EXPECT_EQ(storeCheckCachable(e), r.expect);
        // The row's own counter rose by one and no other moved.
        if (r.counter) {
            EXPECT_EQ(*r.counter, before_counter + 1);
            *r.counter = before_counter;
        }
        EXPECT_EQ(memcmp(&before, &h, sizeof(h)), 0);
        // The negative cached row is the one refusal that does not also mark the entry for
        // release.
        EXPECT_EQ(EBIT_TEST(e->flags, RELEASE_REQUEST), r.released);
        if (r.released) {
            EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_CACHABLE));
        }
        if (r.message[0]) {
            EXPECT_NE(logText().find(std::string("storeCheckCachable: ") + r.message + "\n"), std::string::npos);
        }
        // Put the settings back for the next row.
        Config.maximum_object_size = 4096 << 10;
        Config.minimum_object_size = 0;
        Config.max_open_disk_fds = 0;
        store_open_disk_fd = 0;
        reserved_fds = saved_reserved;
        // No swap-out stands behind the writing state faked by one row, so it is withdrawn before
        // the entry is completed and let go.
        e->swap_status = SWAPOUT_NONE;
        // Marks accepted entries too, so that each row's entry is destroyed by the unlock below.
        storeReleaseRequest(e);
        // The content-length row has already completed its entry in its setup.
        if (e->store_status == STORE_PENDING)
            storeComplete(e);
        storeUnlockObject(e);
        EXPECT_EQ(tableCount(), 0);
    }
}

TEST_F(Store, CheckCachableStatsPageListsTheCountersInOrder)
{
    // Two counters get different non-zero values, so a value printed beside the wrong name would
    // show.
    store_check_cachable_hist.no.too_big = 3;
    store_check_cachable_hist.yes.Default = 7;
    StoreEntry *page = storeCreateEntry("cache_object://x/store_check_cachable_stats", "x", null_request_flags,
                                        METHOD_GET);
    storeCheckCachableStats(page);
    EXPECT_EQ(entryBytes(page), "Category\t Count\n"
                                "no.not_entry_cachable\t0\n"
                                "no.release_request\t0\n"
                                "no.wrong_content_length\t0\n"
                                "no.negative_cached\t0\n"
                                "no.too_big\t3\n"
                                "no.too_small\t0\n"
                                "no.private_key\t0\n"
                                "no.too_many_open_files\t0\n"
                                "no.too_many_open_fds\t0\n"
                                "yes.default\t7\n");
    storeComplete(page);
    storeUnlockObject(page);
}

/* ------------------------------------------------------------ text output */

TEST_F(Store, FormattedAppendsAreCutAt4095AndThePackerWritesIntoTheEntry)
{
    // cachable and public: its bytes stay in memory while nobody reads them
    StoreEntry *e = publicEntry("http://fmt.test/");
    std::string longText(5000, 'z');
    storeAppendFormat(e, "%s", longText.c_str());
    // Of the 5000 characters, 905 are dropped. What fits is still appended.
    EXPECT_EQ(e->mem_obj->inmem_hi, 4095);
    Packer p;
    packerBindStore(&p, e);
    packerFormat(&p, "[%d]", 42);
    packerWrite(&p, "ok", 2);
    packerRelease(&p);
    // The packer's output follows directly after the cut text: 4 bytes from the format and 2 from
    // the plain write.
    EXPECT_EQ(entryBytes(e).substr(4095), "[42]ok");
    storeComplete(e);
    storeUnlockObject(e);
}

TEST_F(Store, FlagNamesArePrintedInBitOrder)
{
    // The log URL differs from the URL on purpose: storeEntryUrl below must return the URL.
    StoreEntry *e = storeCreateEntry("http://flags.test/", "x", null_request_flags, METHOD_GET);
    // private, release requested, validated
    EXPECT_STREQ(storeEntryFlags(e), "RELEASE_REQUEST,PRIVATE,VALIDATED,");
    EXPECT_STREQ(storeEntryUrl(e), "http://flags.test/");
    EXPECT_STREQ(storeEntryUrl(nullptr), "[null_entry]");
    storeComplete(e);
    storeUnlockObject(e);
}

/* ------------------------------------------------------------ start-up and maintenance */

TEST_F(Store, StartUpSizesTheTableFromTheSwapSize)
{
    struct Row {
        long swap_kb;
        unsigned int buckets;
    } rows[] = {
        {0, 8192},
        {13L * 20 * 8192, 8192},
        {13L * 20 * 8193, 16384},
        {13L * 20 * 40000, 65536},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.swap_kb);
        // SetUp or the row before has already built a table. It is freed first, and the swap size
        // is set before storeInitialize, which sizes the new table from it.
        storeFreeMemory();
        store_swap_max_size = r.swap_kb;
        storeInitialize();
        eventFreeMemory();
        ASSERT_NE(store_table, nullptr);
        EXPECT_EQ(store_table->size, r.buckets);
        EXPECT_NE(logText().find("Using " + std::to_string(r.buckets) + " Store buckets"), std::string::npos);
    }
    EXPECT_NE(logText().find("Swap maxSize 10400000 KB, estimated 800000 objects"), std::string::npos);
    EXPECT_NE(logText().find("Target number of buckets: 40000"), std::string::npos);
    EXPECT_NE(logText().find("Max Mem  size: 8192 KB"), std::string::npos);
    // The water marks follow the swap size.
    Config.cache_swap_low = 90;
    Config.cache_swap_high = 95;
    // store_swap_max_size still holds the last row's 10400000 KB, so the marks come to 9360000 and
    // 9880000.
    storeRecomputeLimits();
    EXPECT_EQ(store_swap_low, 13L * 20 * 40000 * 90 / 100);
    EXPECT_EQ(store_swap_high, 13L * 20 * 40000 * 95 / 100);
    // SetUp does not set this global, so it is put back to 0 for the tests that follow.
    store_swap_max_size = 0;
}

TEST_F(Store, MaintenanceWarnsOfDiskOverLimitEveryThirtySeconds)
{
    store_swap_max_size = 100;
    store_swap_size = 150;
    const char *warning = "WARNING: Disk space over limit: 150 KB > 100 KB";
    auto count = [&] {
        std::string t = logText();
        int n = 0;
        // Counts the occurrences in the whole log, so the result is the total of warnings since
        // SetUp and not those of the last call.
        for (size_t at = t.find(warning); at != std::string::npos; at = t.find(warning, at + 1))
            n++;
        return n;
    };
    storeMaintainSwapSpace(nullptr);
    // Each run queues the next one. The test calls the function directly and moves the clock by
    // hand, so no event loop is needed.
    EXPECT_TRUE(eventIsQueued(storeMaintainSwapSpace, nullptr));
    velko_curtime = kNow + 10;
    storeMaintainSwapSpace(nullptr);
    // The first call warned at once, and the one 10 seconds later stayed silent. At 31 seconds the
    // pause is over and a second warning follows.
    EXPECT_EQ(count(), 1);
    velko_curtime = kNow + 31;
    storeMaintainSwapSpace(nullptr);
    EXPECT_EQ(count(), 2);
    store_swap_max_size = 0;
    store_swap_size = 0;
}

/* ------------------------------------------------------------ memory limit */

TEST_F(Store, MemoryLimitPurgesIdleCopiesAndKeepsLockedOnes)
{
    TestPolicy tp;
    mem_policy = &tp.policy;
    Config.cache_mem = 5 * SM_PAGE_SIZE;
    // Turns cache_mem into a page count: five pages' worth of bytes gives store_pages_max = 5. The
    // limit set up by SetUp would be far too large to reach here.
    storeRecomputeLimits();
    ASSERT_EQ(store_pages_max, 5);

    // Exactly one page per entry, so page counts can be read as entry counts.
    const std::string page(SM_PAGE_SIZE, 'p');
    std::vector<StoreEntry *> idle;
    for (const char *u : {"http://m1.test/", "http://m2.test/", "http://m3.test/"}) {
        StoreEntry *e = publicEntry(u, page);
        storeComplete(e);
        storeUnlockObject(e);
        idle.push_back(e);
    }
    // Complete and unlocked entries have been handed to the policy, in the order m1, m2, m3.
    ASSERT_EQ(tp.order.size(), 3u);
    storeLockObject(idle[0]);  // someone still reads the first one
    StoreEntry *fetch = publicEntry("http://m4.test/", page);
    ASSERT_EQ(memInUse(MEM_MEM_NODE), 4);

    // The clock stands still at kNow, so a purge already run in this second would hold back the
    // next one. Setting the time of the last run to 0 permits it.
    store_mem_purge_last = 0;
    storeAppend(fetch, page.data(), (int)page.size());  // needs 2 pages: 4 + 2 >= 5
    EXPECT_EQ(idle[0]->mem_obj != nullptr, true);
    EXPECT_EQ(storeGetPublicByUrl("http://m1.test/", METHOD_GET), idle[0]);
    // With m2 gone, 3 + 2 pages still reach the limit of 5, so m3 goes as well; then 2 + 2 is
    // below it. m1 is passed over because it is locked.
    EXPECT_EQ(storeGetPublicByUrl("http://m2.test/", METHOD_GET), nullptr);
    EXPECT_EQ(storeGetPublicByUrl("http://m3.test/", METHOD_GET), nullptr);
    EXPECT_EQ(fetch->mem_obj->inmem_hi, 2 * SM_PAGE_SIZE);
    // One page of m1 and two of fetch, as the append goes ahead after the purge.
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 3);
    EXPECT_EQ(hot_obj_count, 1);
    EXPECT_NE(logText().find("storeGetMemSpace: Starting, need 2 pages"), std::string::npos);

    // At most one run per second.
    StoreEntry *more = publicEntry("http://m5.test/", page);
    storeAppend(more, page.data(), (int)page.size());
    // Grows from 3 to 5 pages and reaches the limit again, but the clock has not moved since the
    // last purge, so none is run.
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 5);
    EXPECT_EQ(storeGetPublicByUrl("http://m1.test/", METHOD_GET), idle[0]);

    storeUnlockObject(idle[0]);
    for (StoreEntry *e : {fetch, more}) {
        storeComplete(e);
        storeUnlockObject(e);
    }
    // tp ends with this test body, before TearDown. The store is freed here, while the policy can
    // still take the entries' removal.
    storeFreeMemory();
    EXPECT_TRUE(tp.order.empty());
}

TEST_F(Store, CompletionShrinksTheLastPageAndTheLimitStillCountsIt)
{
    TestPolicy tp;
    mem_policy = &tp.policy;
    Config.cache_mem = 3 * SM_PAGE_SIZE;
    storeRecomputeLimits();

    // 1300 bytes leave more than a quarter of a page empty, which is when memShrinkTail replaces
    // the tail with a smaller copy.
    const std::string small(1300, 's');
    std::vector<StoreEntry *> idle;
    for (const char *u : {"http://s1.test/", "http://s2.test/"}) {
        StoreEntry *e = publicEntry(u, small);
        mem_node *tail = e->mem_obj->data.tail;
        e->mem_obj->swapout.memnode = tail;  // as a swap-out between writes holds it
        storeComplete(e);
        EXPECT_NE(e->mem_obj->data.tail, tail);
        // Shrinking frees the old tail page, so a swap-out position that pointed at it has to
        // follow to the new one or it would dangle.
        EXPECT_EQ(e->mem_obj->swapout.memnode, e->mem_obj->data.tail);
        // No swap-out is really running, so the faked position is cleared before the entry is
        // unlocked.
        e->mem_obj->swapout.memnode = nullptr;
        EXPECT_EQ(entryBytes(e), small);
        storeUnlockObject(e);
        EXPECT_EQ((int)e->mem_status, IN_MEMORY);
        idle.push_back(e);
    }
    EXPECT_EQ(memInUse(MEM_MEM_NODE), 0);
    // Shrunk tails no longer occupy pool pages, but each still counts as one store page. The
    // memory limit goes by this count, not by the pool's.
    EXPECT_EQ(store_mem_pages, 2);

    // Two shrunk pages and one more needed reach the limit of three pages.
    store_mem_purge_last = 0;
    // The append inside publicEntry starts the purge: 2 + 1 reaches the limit of 3. Removing s1
    // leaves 1 + 1, which is below it, so s2 survives.
    StoreEntry *fetch = publicEntry("http://s3.test/", small);
    EXPECT_NE(logText().find("storeGetMemSpace: Starting, need 1 pages"), std::string::npos);
    EXPECT_EQ(storeGetPublicByUrl("http://s1.test/", METHOD_GET), nullptr);
    EXPECT_EQ(storeGetPublicByUrl("http://s2.test/", METHOD_GET), idle[1]);
    EXPECT_EQ(entryBytes(idle[1]), small);

    // A hit on a shrunk entry reads the same bytes again.
    storeLockObject(idle[1]);
    EXPECT_EQ(entryBytes(idle[1]), small);
    storeUnlockObject(idle[1]);
    storeComplete(fetch);
    storeUnlockObject(fetch);
    storeFreeMemory();
    // Freeing a shrunk page must also take it off the store's page count, or the limit would
    // tighten with each entry gone.
    EXPECT_EQ(store_mem_pages, 0);
}

} // namespace
