// Store clients: copies from memory, waiting for appends, end of object,
// readers that take the pages' bytes where they lie,
// the deferred copy of a re-entrant reader, unregistering with a copy
// outstanding, stale readers, and the quick-abort rules.
#include "store/store_client.h"

#include "config/cache_cf.h"
#include "core/cbdata.h"
#include "core/event.h"
#include "core/mem.h"
#include "core/tools.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "store/stmem.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// A reader: callback data of the generic type, with what it was given.
struct Reader {
    std::vector<ssize_t> sizes;
    std::string data;
    char buf[64];
    store_client *sc = nullptr;
    StoreEntry *e = nullptr;
    bool reask = false;  // asks for the next bytes from inside the callback
};

struct Box {
    Reader *r;
};

void readerCallback(void *data, char *buf, ssize_t size)
{
    Reader *r = static_cast<Box *>(data)->r;
    r->sizes.push_back(size);
    if (size > 0)
        r->data.append(buf, static_cast<size_t>(size));
    if (r->reask && size > 0)
        storeClientCopy(r->sc, r->e, r->data.size(), r->data.size(), sizeof(r->buf), r->buf, readerCallback,
                        data);
}

// A reader that offers to take bytes where they lie: what it was handed,
// and where each delivery left its bytes.
struct RefReader {
    Reader base;
    struct iovec iov[8];
    StoreCopyRef ref{};
    std::vector<int> where;
};

struct RefBox {
    RefReader *r;
};

void refReaderCallback(void *data, char *buf, ssize_t size)
{
    RefReader *r = static_cast<RefBox *>(data)->r;
    r->base.sizes.push_back(size);
    r->where.push_back(r->ref.where);
    if (size <= 0)
        return;
    if (r->ref.where == STORE_COPY_IN_PAGES) {
        std::string got;
        for (int i = 0; i < r->ref.iovcnt; i++)
            got.append(static_cast<const char *>(r->iov[i].iov_base), r->iov[i].iov_len);
        EXPECT_EQ(got.size(), (size_t)size) << "the pieces hold exactly the bytes delivered";
        r->base.data += got;
    } else {
        r->base.data.append(buf, static_cast<size_t>(size));
    }
}

struct StoreClientTest : testing::Test {
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        eventSetup();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        urlInitialize();
        cbdataSetupType(CBDATA_generic_cbdata, "generic_cbdata", sizeof(Box), noFree);
    }
    static void noFree(void *) {}
    void SetUp() override
    {
        velko_curtime = 1700000000;
        Config.cache_mem = 8 << 20;
        Config.maximum_object_size_in_memory = 8 << 10;
        Config.maximum_object_size = 4096 << 10;
        Config.store_avg_object_size = 13;
        Config.store_objects_per_bucket = 20;
        Config.memory_replacement_policy = nullptr;
        Config.quick_abort_min = 16;
        Config.quick_abort_max = 16;
        Config.quick_abort_pct = 95;
        storeInitialize();
        eventFreeMemory();
    }
    void TearDown() override
    {
        storeFreeMemory();
        eventFreeMemory();
    }
    Box *box(Reader *r)
    {
        Box *b = static_cast<Box *>(cbdataAllocate(CBDATA_generic_cbdata));
        b->r = r;
        return b;
    }
    StoreEntry *pending()
    {
        return storeCreateEntry("http://sc.test/", "http://sc.test/", null_request_flags, METHOD_GET);
    }

    // A cachable one: it keeps its bytes in memory while nobody reads them,
    // since they could go to disk.
    StoreEntry *pendingCachable()
    {
        request_flags flags = null_request_flags;
        flags.cachable = 1;
        return storeCreateEntry("http://sc.test/", "http://sc.test/", flags, METHOD_GET);
    }
};

TEST_F(StoreClientTest, CopiesWaitForAppendsAndEndWithZero)
{
    StoreEntry *e = pending();
    Reader r;
    Box *b = box(&r);
    r.e = e;
    r.sc = storeClientAttach(e, b);
    EXPECT_EQ(r.sc->type, STORE_MEM_CLIENT);
    EXPECT_EQ(storePendingNClients(e), 1);
    storeClientCopy(r.sc, e, 0, 0, sizeof(r.buf), r.buf, readerCallback, b);
    EXPECT_TRUE(r.sizes.empty()) << "nothing in memory yet: the copy waits";
    EXPECT_TRUE(storeClientHasCallback(r.sc, e));
    storeAppend(e, "hello ", 6);
    ASSERT_EQ(r.sizes, (std::vector<ssize_t>{6}));
    storeClientCopy(r.sc, e, 6, 6, sizeof(r.buf), r.buf, readerCallback, b);
    storeAppend(e, "world", 5);
    storeComplete(e);
    storeClientCopy(r.sc, e, 11, 11, sizeof(r.buf), r.buf, readerCallback, b);
    EXPECT_EQ(r.data, "hello world");
    EXPECT_EQ(r.sizes, (std::vector<ssize_t>{6, 5, 0}));
    EXPECT_EQ(storeUnregister(r.sc, e, b), 1);
    EXPECT_EQ(storePendingNClients(e), 0);
    storeUnlockObject(e);
    cbdataFree(b);
}

TEST_F(StoreClientTest, ReentrantCopyIsDeferredToAnEvent)
{
    StoreEntry *e = pendingCachable();
    storeAppend(e, "0123456789", 10);
    Reader r;
    r.reask = true;
    Box *b = box(&r);
    r.e = e;
    r.sc = storeClientAttach(e, b);
    storeClientCopy(r.sc, e, 0, 0, 4, r.buf, readerCallback, b);
    // the copy asked from inside the callback does not run inside it
    EXPECT_EQ(r.sizes, (std::vector<ssize_t>{4}));
    EXPECT_TRUE(r.sc->flags.copy_event_pending);
    eventRun();
    EXPECT_GE(r.sizes.size(), 2u);
    EXPECT_EQ(r.data.substr(0, 8), "01234567");
    r.reask = false;
    storeUnregister(r.sc, e, b);
    storeUnlockObject(e);
    cbdataFree(b);
}

TEST_F(StoreClientTest, UnregisterCallsAnOutstandingCopyWithMinusOne)
{
    StoreEntry *e = pending();
    Reader r;
    Box *b = box(&r);
    r.sc = storeClientAttach(e, b);
    storeClientCopy(r.sc, e, 0, 0, sizeof(r.buf), r.buf, readerCallback, b);
    storeLockObject(e);  // the quick abort may release the entry
    EXPECT_EQ(storeUnregister(r.sc, e, b), 1);
    EXPECT_EQ(r.sizes, (std::vector<ssize_t>{-1}));
    EXPECT_EQ(storeUnregister(nullptr, e, b), 0);
    storeUnlockObject(e);
    storeUnlockObject(e);
    cbdataFree(b);
}

TEST_F(StoreClientTest, StaleReaderIsNotCalled)
{
    StoreEntry *e = pending();
    Reader r;
    Box *b = box(&r);
    r.sc = storeClientAttach(e, b);
    storeClientCopy(r.sc, e, 0, 0, sizeof(r.buf), r.buf, readerCallback, b);
    cbdataFree(b);  // locked by the client: now invalid, not yet gone
    storeAppend(e, "x", 1);
    EXPECT_TRUE(r.sizes.empty());
    storeComplete(e);
    storeUnregister(r.sc, e, b);
    storeUnlockObject(e);
}

// The lowest memory reader, and whether one is at or before an offset (the
// quick question must agree with the minimum at every offset of the bytes
// held; past them the minimum only says "one past what is held").
TEST_F(StoreClientTest, MinMemClientOffset)
{
    StoreEntry *e = pendingCachable();
    storeAppend(e, "abcdefgh", 8);
    auto expectLowest = [e](off_t lowest, const char *what) {
        EXPECT_EQ(storeMinMemClientOffset(e), lowest) << what;
        for (off_t k = 0; k <= 8; k++)
            EXPECT_EQ(storeMemClientAtOrBefore(e, k), lowest <= k ? 1 : 0) << what << " at " << k;
    };
    expectLowest(9, "no readers: one past what is held");
    Reader r1, r2, r3, r4;
    Box *b1 = box(&r1), *b2 = box(&r2), *b3 = box(&r3), *b4 = box(&r4);
    r1.sc = storeClientAttach(e, b1);
    r2.sc = storeClientAttach(e, b2);
    r2.sc->type = STORE_MEM_CLIENT;
    storeClientCopy(r1.sc, e, 0, 6, 2, r1.buf, readerCallback, b1);
    storeClientCopy(r2.sc, e, 0, 3, 2, r2.buf, readerCallback, b2);
    expectLowest(3, "two memory readers");
    r3.sc = storeClientAttach(e, b3);
    r3.sc->type = STORE_DISK_CLIENT;
    expectLowest(3, "a disk reader at the start holds no pages");
    r4.sc = storeClientAttach(e, b4);
    r4.sc->type = STORE_MEM_CLIENT;
    storeClientCopy(r4.sc, e, 0, 5, 2, r4.buf, readerCallback, b4);
    expectLowest(3, "the lowest reader behind a newer one");
    storeClientCopy(r2.sc, e, 0, 0, 2, r2.buf, readerCallback, b2);
    expectLowest(0, "a reader back at the start");
    storeComplete(e);
    for (auto [r, b] : {std::pair{&r1, b1}, {&r2, b2}, {&r3, b3}, {&r4, b4}}) {
        storeUnregister(r->sc, e, b);
        cbdataFree(b);
    }
    storeUnlockObject(e);
}

// The pages of a pending object are described while they keep their place:
// the tail that is still filling is copied, since completing the object may
// give it a smaller home. Once complete, every page is handed out.
TEST_F(StoreClientTest, AReaderTakingBytesWhereTheyLieGetsThePagesThatStay)
{
    std::string bytes;
    for (int i = 0; i < 10000; i++)
        bytes += (char)('a' + i % 26);
    StoreEntry *e = pendingCachable();
    RefReader r;
    r.ref.iov = r.iov;
    r.ref.iov_max = 8;
    r.ref.max_bytes = 1 << 20;
    RefBox *b = static_cast<RefBox *>(cbdataAllocate(CBDATA_generic_cbdata));
    b->r = &r;
    r.base.sc = storeClientAttach(e, b);
    ASSERT_EQ(r.base.sc->type, STORE_MEM_CLIENT);
    storeAppend(e, bytes.data(), (int)bytes.size());
    auto copy = [&](off_t at) {
        storeClientCopyRef(r.base.sc, e, at, at, sizeof(r.base.buf), r.base.buf, &r.ref, refReaderCallback, b);
    };
    struct Step {
        off_t at;
        size_t max_bytes;
        int tail_in_buf;
        bool complete_first;
        ssize_t size;
        int where;
    } steps[] = {
        {0, 1 << 20, 0, false, 8192, STORE_COPY_IN_PAGES},  // two full pages; the tail of 1808 waits
        // the filling tail's bytes copied after them, as many as the 64-byte buffer takes
        {0, 1 << 20, 1, false, 8192 + 64, STORE_COPY_IN_PAGES},
        {4000, 8192 - 4000 + 10, 1, false, 8192 - 4000 + 10, STORE_COPY_IN_PAGES},  // and the limit
        {8192, 1 << 20, 1, false, 64, STORE_COPY_IN_BUF},   // inside the filling tail: copied
        {4000, 100, 1, false, 100, STORE_COPY_IN_PAGES},    // the reader's limit, across a page end
        {8192, 1 << 20, 0, true, 1808, STORE_COPY_IN_PAGES},  // complete: the tail too
        {10000, 1 << 20, 0, false, 0, STORE_COPY_IN_BUF},   // the end
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.at);
        if (st.complete_first)
            storeComplete(e);
        r.ref.max_bytes = st.max_bytes;
        r.ref.tail_in_buf = st.tail_in_buf;
        r.base.data.clear();
        const size_t calls = r.base.sizes.size();
        copy(st.at);
        ASSERT_EQ(r.base.sizes.size(), calls + 1) << "answered at once from memory";
        EXPECT_EQ(r.base.sizes.back(), st.size);
        EXPECT_EQ(r.where.back(), st.where);
        EXPECT_EQ(r.base.data, bytes.substr((size_t)st.at, (size_t)std::max<ssize_t>(st.size, 0)));
    }
    EXPECT_EQ(r.base.sc->ref, nullptr) << "the offer ends with its copy";
    storeUnregister(r.base.sc, e, b);
    storeUnlockObject(e);
    cbdataFree(b);
}

TEST_F(StoreClientTest, QuickAbortRules)
{
    struct Case {
        int64_t clen;   // reply content length, -1 none
        int have;       // object bytes in memory (the header included)
        int hdr;        // reply header size
        unsigned min_kb, max_kb;
        int pct;
        int abort;
    } cases[] = {
        {-1, 200, 100, 16, 16, 95, 1},                 // no length: more than expected already
        {100000, 100000 - 1000, 100, 16, 16, 95, 0},   // only a little left
        {1000000, 1000, 100, 16, 16, 95, 1},           // too much left
        {1000000, 1000, 100, 16, 2000, 95, 1},         // under the point of no return
        {1000000, 990000, 100, 1, 2000, 95, 0},        // past it
        {50, 10, 10, 0, 16, 95, 0},                   // tiny: avoid the division
        {1000000, 1000, 100, CONFIG_SIZE_NONE, 16, 95, 0},  // disabled
        {1000000, 1000, 100, 4194304, 16, 95, 0},      // overflowing minimum also disables
    };
    for (const auto &c : cases) {
        // a public key and a cachable request: only the length rules decide
        request_flags flags = null_request_flags;
        flags.cachable = 1;
        flags.hierarchical = 1;
        StoreEntry *e = storeCreateEntry("http://qa.test/", "http://qa.test/", flags, METHOD_GET);
        if (EBIT_TEST(e->flags, KEY_PRIVATE))
            storeSetPublicKey(e);
        ASSERT_FALSE(EBIT_TEST(e->flags, KEY_PRIVATE));
        request_t *req = requestRetain(requestAllocate(METHOD_GET, PROTO_HTTP, "/"));
        req->flags.cachable = 1;
        e->mem_obj->request = req;
        e->mem_obj->reply->content_length = c.clen;
        e->mem_obj->reply->hdr_sz = c.hdr;
        e->mem_obj->inmem_hi = c.have;
        Config.quick_abort_min = c.min_kb;
        Config.quick_abort_max = c.max_kb;
        Config.quick_abort_pct = c.pct;
        EXPECT_EQ(CheckQuickAbort2(e), c.abort) << "clen=" << c.clen << " have=" << c.have << " min=" << c.min_kb;
        e->mem_obj->inmem_hi = 0;
        storeReleaseRequest(e);
        storeUnlockObject(e);
    }
    // a private key or a non-cachable request always aborts
    StoreEntry *p = storeCreateEntry("http://qa.test/p", "x", null_request_flags, METHOD_GET);
    EXPECT_EQ(CheckQuickAbort2(p), 1);
    storeUnlockObject(p);
}

}  // namespace
