/*
 * Holds the table of cached objects and takes each entry from creation to destruction. An entry
 * starts out pending with its creator's lock, under a public key that lookups can find or a
 * private key that hides it. Appended bytes go into the page chain of its MemObject, and then
 * waiting readers and the swap-out are run, until storeComplete or storeAbort ends the growth.
 * When the last lock goes, the entry is released, kept in memory under the memory policy, or
 * stripped of its memory copy. storeInitialize has to make the table before a key can be inserted,
 * and storeFreeMemory takes everything down without regard to locks.
 */
#include "store/store.h"

#include "config/cache_cf.h"
#include "core/Packer.h"
#include "core/Stack.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/mem.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/velkoClass.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/cache_manager.h"
#include "server/icp_v2.h"
#include "store/OS2store_dir_ufs.h"
#include "store/store_client.h"
#include "store/store_dir.h"
#include "store/store_log.h"
#include "store/store_rebuild.h"
#include "store/store_swapout.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Modules that may not be linked into this build (the cache manager and
// the HTTP gateway): each call is made only when the module is present.
const char *httpMakeVaryMark(request_t *request, const HttpReply *reply) __attribute__((weak));

// storeEntryFlags indexes this table by bit number, so the order has to follow the values of the
// flags.
const char *const storeEntryFlagNames[ENTRY_FLAG_COUNT] = {
    "SPECIAL",       "REVALIDATE",      "DELAY_SENDING", "RELEASE_REQUEST", "REFRESH_REQUEST",
    "CACHABLE",      "DISPATCHED",      "PRIVATE",       "ENTRY_FWD_HDR_WAIT", "NEGCACHED",
    "VALIDATED",     "BAD_LENGTH",      "ENTRY_ABORTED",
};
const char *const memStatusStr[] = {"NOT_IN_MEMORY", "IN_MEMORY"};
const char *const pingStatusStr[] = {"PING_NONE", "PING_WAITING", "PING_DONE"};
const char *const storeStatusStr[] = {"STORE_OK", "STORE_PENDING"};
const char *const swapStatusStr[] = {"SWAPOUT_NONE", "SWAPOUT_WRITING", "SWAPOUT_DONE"};

HashTable *store_table = nullptr;
int hot_obj_count = 0;
// The memory limit in 4096-byte pages, compared with store_mem_pages; a cache_mem of 8 MB gives
// 2048.
int store_pages_max = 0;
long store_swap_high = 0;
long store_swap_low = 0;
long store_swap_size = 0;
long store_swap_max_size = 0;
int store_open_disk_fd = 0;
RemovalPolicy *mem_policy = nullptr;
StoreCheckCachableStats store_check_cachable_hist;
// Starts at 1, so a release of an entry with a swap file is already put off before
// storeRebuildBegin has run.
std::atomic<int> store_dirs_rebuilding{1};
std::atomic<int> store_rebuild_progress{0};
// The second in which storeGetMemSpace last looked at the limit; it does its work at most once per
// second.
time_t store_mem_purge_last = 0;

// Entries whose release waits for the end of the rebuild. Each one carries a lock taken by
// storeRelease, which storeLateRelease gives back.
static Stack LateReleaseStack;
static int late_released = 0;
static int private_key_counter = 0;

static int getKeyCounter(void);
static void storeEntryReferenced(StoreEntry *e);
static void storeEntryDereferenced(StoreEntry *e);
static int storeKeepInMemory(const StoreEntry *e);
static void storeCreateVaryMarker(StoreEntry *e, request_t *request);
static void storeRunHandlers(StoreEntry *e);
static void storeRunSwapOut(StoreEntry *e);
static int storeCachableRefusal(StoreEntry *e, int64_t *counter, const char *why);
static void storeShrinkData(MemObject *mem);
static int32_t storeClampTime(time_t t);
static void storeKeepReply(StoreEntry *e);
static void storeKeptReplyDrop(const StoreEntry *e);
static void storeKeptRepliesFree(void);

static const char *storeEntryKeyText(const StoreEntry *e)
{
    return e->hash.key ? storeKeyHex((const cache_key *)e->hash.key) : "[no key]";
}

static time_t storeNow(void)
{
    return velko_curtime.load();
}

// Both constructors below call this, so an entry can be made even before storeInitialize has run.
void storeInitPools(void)
{
    // every entry made asks: once the pools are there, one look answers
    if (MemPools[MEM_STOREENTRY] && MemPools[MEM_MEMOBJECT] && MemPools[MEM_MEM_NODE])
        return;
    memDataInit(MEM_STOREENTRY, sizeof(StoreEntry));
    memDataInit(MEM_MEMOBJECT, sizeof(MemObject));
    memDataInit(MEM_MEM_NODE, sizeof(mem_node));
}

/* ---------------------------------------------------------- creation */

MemObject *new_MemObject(const char *url, const char *log_url)
{
    storeInitPools();
    MemObject *mem = (MemObject *)memAllocByType(MEM_MEMOBJECT);
    mem->reply = httpReplyNew();
    // The MemObject owns its texts. When both are equal the two pointers are the same, which is
    // why destroy_MemObject compares them before it frees.
    mem->url = xstrdup(url);
    // Usually the same text: one copy serves both.
    if (log_url)
        mem->log_url = strcmp(log_url, url) == 0 ? mem->url : xstrdup(log_url);
    // -1 means that the size is not known yet; storeComplete or storeAbort fills it in.
    mem->object_sz = -1;
    debug(20, 3)("new_MemObject: returning %p\n", (void *)mem);
    return mem;
}

// Makes a bare entry: it has no key, is not in the table and has no lock. A caller that wants it
// found or kept has to see to that, as storeCreateEntry does.
StoreEntry *new_StoreEntry(int with_memobj, const char *url, const char *log_url)
{
    storeInitPools();
    StoreEntry *e = (StoreEntry *)memAllocByType(MEM_STOREENTRY);
    if (with_memobj)
        e->mem_obj = new_MemObject(url, log_url);
    debug(20, 3)("new_StoreEntry: returning %p\n", (void *)e);
    e->expires = e->lastmod = e->lastref = e->timestamp = -1;
    // Tests for a swap file ask for a number above -1, so 0 is a valid file number and cannot
    // stand for none.
    e->swap_filen = -1;
    e->swap_dirn = -1;
    return e;
}

// Gives an entry whose memory copy was purged a new, empty MemObject. One that is already there
// stays as it is, and the texts passed in are then ignored.
void storeEnsureMemObject(StoreEntry *e, const char *url, const char *log_url)
{
    if (e->mem_obj)
        return;
    e->mem_obj = new_MemObject(url, log_url);
}

// Returns a pending entry that is in the table and holds one lock for the caller. The caller has
// to end it with storeComplete or storeAbort and then give the lock back with storeUnlockObject.
StoreEntry *storeCreateEntry(const char *url, const char *log_url, request_flags flags, method_t method)
{
    debug(20, 3)("storeCreateEntry: '%s'\n", url);
    StoreEntry *e = new_StoreEntry(1, url, log_url);
    e->lock_count = 1;  // the creator's lock, without the reference bookkeeping
    e->mem_obj->method = method;
    // The key is chosen before the cachable flag is looked at, because storeSetPublicKey asserts
    // that no release is requested. No request is attached at this point, so a public key comes
    // from the URL and method alone.
    int private_keys = neighbors_do_private_keys;
    if (flags.hierarchical && !private_keys)
        storeSetPublicKey(e);
    else
        storeMakeKeyPrivate(e);
    if (flags.cachable) {
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        EBIT_CLR(e->flags, RELEASE_REQUEST);
    } else {
        EBIT_CLR(e->flags, ENTRY_CACHABLE);
        // Also turns a public key given just above into a private one, so an uncachable object
        // cannot be found by others.
        storeReleaseRequest(e);
    }
    e->store_status = STORE_PENDING;
    e->mem_status = NOT_IN_MEMORY;
    e->swap_status = SWAPOUT_NONE;
    e->swap_filen = -1;
    e->swap_dirn = -1;
    e->refcount = 0;
    e->lastref = (int32_t)storeNow();
    e->timestamp = -1;
    e->ping_status = PING_NONE;
    EBIT_SET(e->flags, ENTRY_VALIDATED);
    return e;
}

// Returns null on a miss and also before the table exists. The entry comes back without a lock, so
// a caller that holds on to it has to take one.
StoreEntry *storeGet(const cache_key *key)
{
    if (!store_table)
        return nullptr;
    return (StoreEntry *)hash_lookup(store_table, key);
}

// Set once a public key that may be a HEAD request's enters the table: one
// made for a HEAD, or one read back from a swap log, which keeps no method.
// Until then a look for a HEAD copy (every reply asks, to release one) can
// be answered without the key's digest.
static bool store_public_head_seen = false;

bool storeMayHoldPublicHead(void)
{
    return store_public_head_seen;
}

StoreEntry *storeGetPublicByUrl(const char *url, method_t method)
{
    if (method == METHOD_HEAD && !store_public_head_seen)
        return nullptr;
    return storeGet(storeKeyForUrl(url, method));
}

StoreEntry *storeGetPublicForRequestMethod(request_t *request, method_t method)
{
    if (method == METHOD_HEAD && !store_public_head_seen)
        return nullptr;
    return storeGet(storeKeyForRequestMethod(request, method));
}

StoreEntry *storeGetPublicForRequest(request_t *request)
{
    StoreEntry *e = storeGetPublicForRequestMethod(request, request->method);
    // The headers of a stored GET reply can answer a HEAD as well, so a HEAD gets a second look
    // under the GET key. A GET gets no such look, as a HEAD copy has no body.
    if (!e && request->method == METHOD_HEAD)
        e = storeGetPublicForRequestMethod(request, METHOD_GET);
    return e;
}

/* ---------------------------------------------------------- keys */

static int getKeyCounter(void)
{
    // wrapped by hand: an int overflow is undefined
    if (private_key_counter == INT_MAX)
        private_key_counter = 0;
    // The numbers run from 1 to INT_MAX and then start at 1 again; 0 is not handed out.
    return ++private_key_counter;
}

// Puts the entry into the table under its own copy of key, so the caller may pass a local buffer.
// KEY_PRIVATE must already have its final value, because the test for a public HEAD below reads
// it.
void storeHashInsert(StoreEntry *e, const cache_key *key)
{
    debug(20, 3)("storeHashInsert: Inserting Entry %p key '%s'\n", (void *)e, storeKeyHex(key));
    velko_assert(store_table != nullptr);
    const MemObject *mem = e->mem_obj;
    // Without a MemObject the method is unknown, so the entry is counted as a possible HEAD. A
    // wrong guess costs later lookups a digest, while a missed HEAD would stay hidden from them.
    if (!EBIT_TEST(e->flags, KEY_PRIVATE) &&
        (!mem || mem->method == METHOD_HEAD || (mem->request && mem->request->method == METHOD_HEAD)))
        store_public_head_seen = true;
    e->hash.key = storeKeyClone(key);
    hash_insert(store_table, e);
}

// Unlinks the entry first, while it still has its key, and then frees the key. The null left
// behind makes a second call return at once, as happens when an entry without a key is destroyed.
void storeHashRemove(StoreEntry *e)
{
    if (!e->hash.key)
        return;
    hash_unlink(store_table, e);
    storeKeyDispose((cache_key *)e->hash.key);
    e->hash.key = nullptr;
}

// Hides the entry from lookups by URL or request while it stays in the table, so that holders of a
// lock can go on using it. An entry that is private already keeps its key.
void storeMakeKeyPrivate(StoreEntry *e)
{
    if (e->hash.key && EBIT_TEST(e->flags, KEY_PRIVATE))
        return;
    if (e->hash.key) {
        // The swap log has to learn of the removal while the entry still carries its public key;
        // afterwards that key is gone.
        if (e->swap_filen > -1)
            storeDirSwapLog(e, SWAP_LOG_DEL);
        storeHashRemove(e);
    }
    const cache_key *newkey;
    MemObject *mem = e->mem_obj;
    if (mem) {
        // A new number for each private key keeps two fetches of the same URL apart in the table.
        mem->id = getKeyCounter();
        newkey = storeKeyPrivate(mem->url, mem->method, mem->id);
    } else {
        // With no MemObject there is no URL to hash, so the counter alone tells such entries
        // apart.
        newkey = storeKeyPrivate("JUNK", METHOD_NONE, getKeyCounter());
    }
    velko_assert(hash_lookup(store_table, newkey) == nullptr);
    EBIT_SET(e->flags, KEY_PRIVATE);
    storeHashInsert(e, newkey);
}

static void storeCreateVaryMarker(StoreEntry *e, request_t *request)
{
    MemObject *mem = e->mem_obj;
    // Stores a small reply that carries the joined Vary list. It has no request attached, so
    // storeSetPublicKey files it under the plain URL key, not a variant's key, and does not come
    // back here for another marker.
    StoreEntry *pe = storeCreateEntry(mem->url, mem->log_url, request->flags, mem->method);
    HttpReply *rep = pe->mem_obj->reply;
    // The marker expires 100000 seconds from now, which is a little under 28 hours.
    http_version_t ver = {1, 0};
    httpReplyFillHeaders(rep, ver, 200, "Internal marker object", "x-velko-internal/vary", -1, -1,
                         storeNow() + 100000);
    String vary = httpHeaderJoinedList(&mem->reply->header, HDR_VARY);
    if (vary.len)
        httpHeaderAddString(&rep->header, HDR_VARY, vary.buf);
    stringFree(&vary);
    // A request that is not cachable gives the marker a release request, and storeSetPublicKey
    // would assert on that.
    if (!EBIT_TEST(pe->flags, RELEASE_REQUEST))
        storeSetPublicKey(pe);
    // Buffering holds back readers and swap-out until the whole marker has been appended.
    storeBeginBuffering(pe);
    httpReplyStoreAppend(rep, pe);
    storeEndBuffering(pe);
    storeSetTimestamps(pe);
    storeComplete(pe);
    storeUnlockObject(pe);
}

// Makes the entry findable by later requests. It settles which variant the reply is, puts in a
// marker for the URL if one is needed, pushes out another entry under the same key, and then swaps
// the private key for the public one.
void storeSetPublicKey(StoreEntry *e)
{
    if (e->hash.key && !EBIT_TEST(e->flags, KEY_PRIVATE))
        return;
    MemObject *mem = e->mem_obj;
    velko_assert(mem != nullptr);
    velko_assert(!EBIT_TEST(e->flags, RELEASE_REQUEST));
    cache_key newkey[MD5_DIGEST_CHARS];
    if (mem->request) {
        request_t *request = mem->request;
        // A reply without Vary has no variants, so a list left on the request is dropped before it
        // can enter the key.
        if (!httpHeaderHasId(&mem->reply->header, HDR_VARY)) {
            xfreeNullSafe(request->vary_headers);
            request->vary_headers = nullptr;
        } else {
            if (request->vary_headers &&
                (!mem->vary_headers || strcmp(request->vary_headers, mem->vary_headers) != 0)) {
                // The variant list changed: the old base object is stale.
                xfreeNullSafe(request->vary_headers);
                request->vary_headers = nullptr;
                StoreEntry *pe = storeGetPublicByUrl(mem->url, mem->method);
                if (pe && pe != e)
                    storeRelease(pe);
            }
            // httpMakeVaryMark is a weak symbol and null when its module is not linked in; the
            // request then stays without a list.
            if (!request->vary_headers && httpMakeVaryMark) {
                const char *vary = httpMakeVaryMark(request, mem->reply);
                if (vary)
                    request->vary_headers = xstrdup(vary);
            }
        }
        // The marker is made only when nothing is stored under the plain URL key, so one marker
        // serves later variants of that URL.
        if (mem->vary_headers && !storeGetPublicByUrl(mem->url, mem->method))
            storeCreateVaryMarker(e, request);
        storeKeyCopyInto(newkey, storeKeyForRequest(request));
    } else {
        storeKeyCopyInto(newkey, storeKeyForUrl(mem->url, mem->method));
    }
    StoreEntry *e2 = storeGet(newkey);
    // Another entry holds the key. It is made private first, which frees the key even if readers
    // still hold locks on it; storeRelease then destroys it now or marks it for later.
    if (e2 && e2 != e) {
        debug(20, 3)("storeSetPublicKey: Making old '%s' private.\n", storeEntryUrl(e2));
        storeMakeKeyPrivate(e2);
        storeRelease(e2);
        if (mem->request)
            storeKeyCopyInto(newkey, storeKeyForRequest(mem->request));
        else
            storeKeyCopyInto(newkey, storeKeyForUrl(mem->url, mem->method));
    }
    if (e->hash.key)
        storeHashRemove(e);
    // The flag is cleared before the insert, because storeHashInsert reads it to notice a public
    // HEAD.
    EBIT_CLR(e->flags, KEY_PRIVATE);
    storeHashInsert(e, newkey);
    // The counterpart of the SWAP_LOG_DEL in storeMakeKeyPrivate: an object already on disk is
    // logged again under its public key.
    if (e->swap_filen > -1)
        storeDirSwapLog(e, SWAP_LOG_ADD);
}

/* ---------------------------------------------------------- locks and release */

static void storeEntryReferenced(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    storeDirReferenced(e);
    // The policy's node for the entry lives in the MemObject, so an entry without one cannot be
    // reported to the memory policy.
    if (mem && mem_policy && mem_policy->Referenced)
        mem_policy->Referenced(mem_policy, e, &mem->repl);
}

static void storeEntryDereferenced(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    storeDirDereferenced(e);
    if (mem && mem_policy && mem_policy->Dereferenced)
        mem_policy->Dereferenced(mem_policy, e, &mem->repl);
}

// While the count is above zero, storeRelease marks the entry instead of destroying it. Taking a
// lock also renews lastref; giving one back does not.
void storeLockObject(StoreEntry *e)
{
    e->lock_count++;
    debug(20, 3)("storeLockObject: key '%s' count=%d\n", storeEntryKeyText(e),
                 (int)e->lock_count);
    e->lastref = (int32_t)storeNow();
    storeEntryReferenced(e);
}

static int storeKeepInMemory(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (!mem || !mem->data.head)
        return 0;
    // The copy is worth keeping only if it begins at the first byte of the object. Once
    // memFreeUpTo has dropped two pages the origin is 8192, and memory alone can no longer serve a
    // reader from the start.
    return mem->inmem_lo == 0 && mem->data.origin_offset == 0;
}

// Returns the number of locks left. After a return of 0 the entry may have been destroyed, so the
// caller must not touch it again.
int storeUnlockObject(StoreEntry *e)
{
    velko_assert(e->lock_count > 0);
    e->lock_count--;
    debug(20, 3)("storeUnlockObject: key '%s' count=%d\n", storeEntryKeyText(e),
                 (int)e->lock_count);
    if (e->lock_count)
        return (int)e->lock_count;
    if (e->store_status == STORE_PENDING)
        EBIT_SET(e->flags, RELEASE_REQUEST);
    velko_assert(!e->mem_obj || e->mem_obj->nclients == 0);
    if (EBIT_TEST(e->flags, RELEASE_REQUEST)) {
        storeRelease(e);
    } else if (storeKeepInMemory(e)) {
        // storeSetMemStatus hands the entry to the memory policy, from which storeGetMemSpace can
        // later pick it for purging. The request is given back, so that an idle object does not
        // keep it alive.
        storeEntryDereferenced(e);
        storeSetMemStatus(e, IN_MEMORY);
        requestRelease(e->mem_obj->request);
        e->mem_obj->request = nullptr;
    } else {
        // Purging may destroy the entry, so everything that reads it comes first.
        if (EBIT_TEST(e->flags, KEY_PRIVATE))
            debug(20, 1)("WARNING: %s:%d: found KEY_PRIVATE\n", __FILE__, __LINE__);
        storeEntryDereferenced(e);
        storePurgeMem(e);
    }
    return 0;
}

// Tells whether the entry must not be destroyed yet. Besides counted locks, a running swap-out and
// an unfinished fetch hold it too.
int storeEntryIsLocked(const StoreEntry *e)
{
    if (e->lock_count)
        return 1;
    if (e->swap_status == SWAPOUT_WRITING)
        return 1;
    if (e->store_status == STORE_PENDING)
        return 1;
    // A special entry is held only while its key is public. A first storeRelease makes the key
    // private, and from then on this test no longer protects it.
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL) && !EBIT_TEST(e->flags, KEY_PRIVATE))
        return 1;
    return 0;
}

// Marks the entry so that the last unlock destroys it instead of keeping it. Repeated calls do
// nothing, since the first one has already hidden the key.
void storeReleaseRequest(StoreEntry *e)
{
    if (EBIT_TEST(e->flags, RELEASE_REQUEST))
        return;
    debug(20, 3)("storeReleaseRequest: '%s'\n", storeEntryKeyText(e));
    EBIT_SET(e->flags, RELEASE_REQUEST);
    // Nobody may find it again; only the holders of a lock keep reading.
    EBIT_CLR(e->flags, ENTRY_CACHABLE);
    storeMakeKeyPrivate(e);
}

// Ends in one of three ways: a locked entry is expired and marked, one with a swap file is parked
// while the directories are rebuilt, and any other is destroyed at once. In the last case the
// caller's pointer is dead on return.
void storeRelease(StoreEntry *e)
{
    debug(20, 3)("storeRelease: Releasing: '%s'\n", storeEntryKeyText(e));
    if (storeEntryIsLocked(e)) {
        storeExpireNow(e);
        debug(20, 3)("storeRelease: Only setting RELEASE_REQUEST bit\n");
        storeReleaseRequest(e);
        return;
    }
    if (store_dirs_rebuilding && e->swap_filen > -1) {
        // The rebuild may still meet its swap file; keep the entry until it ends.
        storeMakeKeyPrivate(e);
        if (e->mem_obj) {
            storeSetMemStatus(e, NOT_IN_MEMORY);
            destroy_MemObject(e);
        }
        EBIT_SET(e->flags, RELEASE_REQUEST);
        // This lock belongs to the stack. storeLateRelease gives it back after the rebuild, and
        // the unlock then leads here again because RELEASE_REQUEST is set.
        e->lock_count++;
        stackPush(&LateReleaseStack, e);
        return;
    }
    storeLog(STORE_LOG_RELEASE, e);
    if (e->swap_filen > -1) {
        // The kept reply is filed under this swap file, so it goes together with the file.
        storeKeptReplyDrop(e);
        storeIoUnlink(e);
        // Only a finished and validated file is taken off the directory's size; one that is cut
        // short or not validated is left out of the sum.
        if (e->swap_status == SWAPOUT_DONE && EBIT_TEST(e->flags, ENTRY_VALIDATED))
            storeDirAdjustSwapSize(storeDirAt(e->swap_dirn), e->swap_file_sz, -1);
        // For a private key the deletion was already logged when storeMakeKeyPrivate took the
        // public key away.
        if (!EBIT_TEST(e->flags, KEY_PRIVATE))
            storeDirSwapLog(e, SWAP_LOG_DEL);
    }
    storeSetMemStatus(e, NOT_IN_MEMORY);
    destroy_StoreEntry(e);
}

void memObjectDropHitHeader(MemObject *mem)
{
    // The header is owned together with the function that frees it; without such a function the
    // pointer is just forgotten.
    if (mem->hit_header && mem->hit_header_free)
        mem->hit_header_free(mem->hit_header);
    mem->hit_header = nullptr;
    mem->hit_header_free = nullptr;
}

void destroy_MemObject(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (!mem)
        return;
    debug(20, 3)("destroy_MemObject: destroying %p\n", (void *)mem);
    velko_assert(shutting_down || mem->swapout.sio == nullptr);
    // Leave the memory policy first: its node lives in the MemObject.
    storeSetMemStatus(e, NOT_IN_MEMORY);
    // Done after storeSetMemStatus, which needs the MemObject to take its node out of the policy,
    // and before the parts are freed, so that the entry does not point at half-freed data.
    e->mem_obj = nullptr;
    memFreeAll(&mem->data);
    mem->inmem_hi = 0;
    memObjectDropHitHeader(mem);
    if (mem->reply)
        httpReplyDelete(mem->reply);
    requestRelease(mem->request);
    // Compared while url is still allocated: a shared text must be freed once, by the next step.
    if (mem->log_url != mem->url)
        xfreeNullSafe(mem->log_url);
    xfreeNullSafe(mem->url);
    xfreeNullSafe(mem->vary_headers);
    xfreeNullSafe(mem->swapout.meta);  // a swap-out cut short by the shutdown
    memFreeByType(mem, MEM_MEMOBJECT);
}

// Frees the entry without looking at locks, the swap file or the swap log. storeRelease deals with
// those first; storeFreeMemory calls this directly.
void destroy_StoreEntry(void *data)
{
    StoreEntry *e = (StoreEntry *)data;
    debug(20, 3)("destroy_StoreEntry: destroying %p\n", (void *)e);
    velko_assert(e != nullptr);
    if (e->mem_obj)
        destroy_MemObject(e);
    storeHashRemove(e);
    velko_assert(e->hash.key == nullptr);
    memFreeByType(e, MEM_STOREENTRY);
}

void storeLateRelease(void *unused)
{
    (void)unused;
    if (store_dirs_rebuilding) {
        eventAdd("storeLateRelease", storeLateRelease, nullptr, 1.0, 1);
        return;
    }
    // Works in batches of ten, with other events in between. With 25 parked entries two runs
    // release ten each, and a third releases five, finds the stack empty and does not schedule
    // itself again.
    for (int i = 0; i < 10; i++) {
        StoreEntry *e = (StoreEntry *)stackTake(&LateReleaseStack);
        if (!e) {
            debug(20, 1)("storeLateRelease: released %d objects\n", late_released);
            return;
        }
        // Drops the lock that storeRelease took for the stack. If it is the last one, the entry
        // goes through storeRelease again, now with the rebuild over.
        storeUnlockObject(e);
        late_released++;
    }
    eventAdd("storeLateRelease", storeLateRelease, nullptr, 0.0, 1);
}

/* ---------------------------------------------------------- appending */

static void storeRunHandlers(StoreEntry *e)
{
    InvokeHandlers(e);
}

static void storeRunSwapOut(StoreEntry *e)
{
    storeSwapOut(e);
}

// Appends len bytes, copied from buf, or (no buf) the len bytes a read put
// into the room storeAppendRoom described.
static void storeAppendBytes(StoreEntry *e, const char *buf, int len)
{
    MemObject *mem = e->mem_obj;
    velko_assert(mem != nullptr);
    velko_assert(len >= 0);
    velko_assert(e->store_status == STORE_PENDING);
    if (len) {
        debug(20, 5)("storeAppend: appending %d bytes for '%s'\n", len,
                     storeEntryKeyText(e));
        // Room is made before the bytes join the chain, so the pages about to be used count toward
        // the limit.
        storeGetMemSpace(len);
        if (buf)
            memAppend(&mem->data, buf, len);
        else
            memAppendFilled(&mem->data, (size_t)len);
        mem->inmem_hi += len;
    } else if (!buf) {
        // Even a read that brought nothing has to close the room that was described, or
        // memAppend's bookkeeping would still name this chain.
        memAppendFilled(&mem->data, 0);
    }
    // While buffering, neither readers nor the swap-out see the new bytes; storeEndBuffering
    // catches up with both.
    if (EBIT_TEST(e->flags, DELAY_SENDING))
        return;
    storeRunHandlers(e);
    storeRunSwapOut(e);
}

void storeAppend(StoreEntry *e, const char *buf, int len)
{
    velko_assert(buf != nullptr || len == 0);
    // A null buffer would tell storeAppendBytes that a read has filled the described room, so an
    // empty append passes an empty text instead.
    storeAppendBytes(e, buf ? buf : "", len);
}

// Describes room for a read straight into the pages. One room is on record for the whole process:
// asking for another entry's room before storeAppendFilled makes the assertion in memAppendFilled
// fail.
int storeAppendRoom(StoreEntry *e, int want, struct iovec *iov, int iov_max, int *iovcnt)
{
    velko_assert(e->mem_obj != nullptr && e->store_status == STORE_PENDING);
    return (int)memAppendRoom(&e->mem_obj->data, want > 0 ? (size_t)want : 0, iov, iov_max, iovcnt);
}

void storeAppendFilled(StoreEntry *e, int len)
{
    storeAppendBytes(e, nullptr, len);
}

void storeAppendFormatV(StoreEntry *e, const char *fmt, va_list vargs)
{
    char buf[4096];
    int n = vsnprintf(buf, sizeof(buf), fmt, vargs);
    if (n < 0)
        n = 0;
    // vsnprintf returns the length the full text would have had. A text of 5000 characters is cut
    // to the 4095 that fit before the closing zero.
    if (n > (int)sizeof(buf) - 1)
        n = (int)sizeof(buf) - 1;
    storeAppend(e, buf, n);
}

void storeAppendFormat(StoreEntry *e, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    storeAppendFormatV(e, fmt, args);
    va_end(args);
}

// This is a single flag and does not nest: the first storeEndBuffering ends it, however many times
// it was begun.
void storeBeginBuffering(StoreEntry *e)
{
    EBIT_SET(e->flags, DELAY_SENDING);
}

void storeEndBuffering(StoreEntry *e)
{
    EBIT_CLR(e->flags, DELAY_SENDING);
    storeRunHandlers(e);
    storeRunSwapOut(e);
}

// The data of a complete object no longer grows: a mostly empty last page
// is given back, which for small objects is most of their memory.
static void storeShrinkData(MemObject *mem)
{
    // Noted before the call, because memShrinkTail may free the old tail. A swap-out standing on
    // that page has to be moved to the copy, or its pointer would dangle.
    const bool swapout_at_tail = mem->swapout.memnode && mem->swapout.memnode == mem->data.tail;
    mem_node *tail = memShrinkTail(&mem->data);
    if (swapout_at_tail)
        mem->swapout.memnode = tail;
}

// Ends a fetch that ran to its end. The caller's lock is not given back here; storeUnlockObject
// has to follow.
void storeComplete(StoreEntry *e)
{
    debug(20, 3)("storeComplete: '%s'\n", storeEntryKeyText(e));
    if (e->store_status != STORE_PENDING) {
        // An aborted fetch may still report its end.
        velko_assert(EBIT_TEST(e->flags, ENTRY_ABORTED));
        velko_assert(!e->mem_obj || e->mem_obj->nclients == 0);
        return;
    }
    // The size counts the stored header as well as the body, and it has to be set before
    // storeEntryValidLength compares it.
    e->mem_obj->object_sz = e->mem_obj->inmem_hi;
    e->store_status = STORE_OK;
    velko_assert(e->mem_status == NOT_IN_MEMORY);
    // an object on its way out (a no-store reply) is not worth the copy
    if (!EBIT_TEST(e->flags, RELEASE_REQUEST))
        storeShrinkData(e->mem_obj);
    if (!storeEntryValidLength(e)) {
        // A reply of the wrong length still goes to the readers who hold it, but its key turns
        // private, so no new request finds it.
        EBIT_SET(e->flags, ENTRY_BAD_LENGTH);
        storeReleaseRequest(e);
    }
    storeRunSwapOut(e);
    storeRunHandlers(e);
}

// Ends a fetch that failed. Present readers are told and keep what has arrived, while the entry is
// hidden and marked so that its last unlock destroys it.
void storeAbort(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    velko_assert(e->store_status == STORE_PENDING);
    velko_assert(mem != nullptr);
    debug(20, 6)("storeAbort: %s\n", storeEntryKeyText(e));
    // The handlers run below may give back their locks; this one keeps the entry alive until the
    // work here is done.
    storeLockObject(e);
    storeSetNegativeCached(e);
    storeReleaseRequest(e);
    EBIT_SET(e->flags, ENTRY_ABORTED);
    storeSetMemStatus(e, NOT_IN_MEMORY);
    // An aborted entry counts as finished too, and ENTRY_ABORTED tells the two apart. Left
    // pending, it would still look locked to storeRelease and could not be destroyed by the unlock
    // at the end.
    e->store_status = STORE_OK;
    mem->object_sz = mem->inmem_hi;
    if (mem->abort.callback) {
        // The callback goes through the event queue, so it does not run in the middle of this
        // function. Clearing it afterwards keeps it from being queued twice.
        eventAdd("mem->abort.callback", mem->abort.callback, mem->abort.data, 0.0, 0);
        mem->abort.callback = nullptr;
        mem->abort.data = nullptr;
    }
    storeRunHandlers(e);
    storeSwapOutFileClose(e);
    storeUnlockObject(e);
}

void storeSetAbortHandler(StoreEntry *e, STABH *callback, void *data)
{
    velko_assert(e->mem_obj != nullptr);
    // There is one handler per entry; a new owner can set its own only after the old one has been
    // cleared or used up.
    velko_assert(e->mem_obj->abort.callback == nullptr);
    e->mem_obj->abort.callback = callback;
    e->mem_obj->abort.data = data;
}

void storeClearAbortHandler(StoreEntry *e)
{
    velko_assert(e->mem_obj != nullptr);
    e->mem_obj->abort.callback = nullptr;
    e->mem_obj->abort.data = nullptr;
}

int storeEntryValidLength(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    velko_assert(mem != nullptr);
    const HttpReply *reply = mem->reply;
    int64_t body = httpReplyBodyLength(mem->method, reply);
    // Without a known body length there is nothing to check, and the entry passes.
    if (body < 0)
        return 1;
    // With a header of 300 bytes, an expected body of 1000 and 1200 bytes stored, the difference
    // is 100: the object is 100 bytes too small and the result is 0.
    int64_t diff = (int64_t)reply->hdr_sz + body - (int64_t)mem->object_sz;
    if (diff == 0)
        return 1;
    debug(20, 3)("storeEntryValidLength: %d bytes too %s; '%s'\n", (int)(diff < 0 ? -diff : diff),
                 diff < 0 ? "big" : "small", storeEntryKeyText(e));
    return 0;
}

// The entry's times are 32-bit: a date past 2038 keeps the latest time the
// field holds rather than wrapping to a negative "none".
static int32_t storeClampTime(time_t t)
{
    if (t > INT32_MAX)
        return INT32_MAX;
    if (t < INT32_MIN)
        return INT32_MIN;
    return (int32_t)t;
}

void storeSetTimestamps(StoreEntry *e)
{
    const HttpReply *reply = e->mem_obj->reply;
    const time_t now = storeNow();
    time_t served_date = reply->date;
    int age = httpHeaderIntValue(&reply->header, HDR_AGE);
    // A missing date, or one ahead of our clock, is replaced by the present time.
    if (served_date < 0 || served_date > now)
        served_date = now;
    // An Age that makes the reply older than its date does wins. With a date 10 seconds ago and an
    // Age of 60, the timestamp becomes 60 seconds ago; an Age of 5 would change nothing. The
    // second test keeps the result above zero.
    if (age > now - served_date && age < now)
        served_date = now - age;
    e->expires = storeClampTime(reply->expires);
    e->lastmod = storeClampTime(reply->last_modified);
    e->timestamp = storeClampTime(served_date);
}

void storeExpireNow(StoreEntry *e)
{
    e->expires = (int32_t)storeNow();
}

void storeSetNegativeCached(StoreEntry *e)
{
    e->expires = (int32_t)(storeNow() + Config.negative_ttl);
    EBIT_SET(e->flags, ENTRY_NEGCACHED);
}

// Ordinary staleness is not judged here. Only a negatively cached entry is refused for its age,
// from the very second its expiry is reached, so a negative_ttl of 0 makes it unusable at once.
int storeEntryValidToSend(StoreEntry *e)
{
    if (EBIT_TEST(e->flags, RELEASE_REQUEST))
        return 0;
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED) && e->expires <= storeNow())
        return 0;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED))
        return 0;
    return 1;
}

// Empties the entry so that another reply can be stored in it. Key, locks, flags and URL stay, and
// no swap-out may be open, since its file would hold bytes of the old reply.
void storeEntryReset(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    velko_assert(mem != nullptr);
    debug(20, 3)("storeEntryReset: %s\n", storeEntryUrl(e));
    velko_assert(mem->swapout.sio == nullptr);
    memFreeAll(&mem->data);
    mem->inmem_lo = 0;
    mem->inmem_hi = 0;
    memObjectDropHitHeader(mem);
    httpReplyDelete(mem->reply);
    mem->reply = httpReplyNew();
    e->expires = e->lastmod = e->timestamp = -1;
}

/* ---------------------------------------------------------- accessors */

int storeObjectLength(const StoreEntry *e)
{
    return e->mem_obj ? e->mem_obj->object_sz : -1;
}

int storeEntryBodyLength(const StoreEntry *e)
{
    // Needs a MemObject, unlike storeObjectLength. Before the object is complete its size is -1
    // and the result is negative.
    return storeObjectLength(e) - e->mem_obj->reply->hdr_sz;
}

const char *storeEntryUrl(const StoreEntry *e)
{
    if (!e)
        return "[null_entry]";
    if (!e->mem_obj)
        return "[null_mem_obj]";
    return e->mem_obj->url;
}

const char *storeEntryFlags(const StoreEntry *e)
{
    // The text lives in a static buffer that the next call overwrites. The thirteen names with
    // their commas take 157 characters, so the buffer has room to spare.
    static char buf[256];
    buf[0] = '\0';
    for (int bit = 0; bit < ENTRY_FLAG_COUNT; bit++) {
        if (EBIT_TEST(e->flags, bit)) {
            strcat(buf, storeEntryFlagNames[bit]);
            strcat(buf, ",");
        }
    }
    return buf;
}

void storeEntryDebugDump(const StoreEntry *e, int level)
{
    debug(20, level)("StoreEntry @: %p\n", (const void *)e);
    debug(20, level)("StoreEntry->key: %s\n", storeEntryKeyText(e));
    debug(20, level)("StoreEntry->next: %p\n", (void *)e->hash.next);
    debug(20, level)("StoreEntry->mem_obj: %p\n", (void *)e->mem_obj);
    debug(20, level)("StoreEntry->timestamp: %d\n", (int)e->timestamp);
    debug(20, level)("StoreEntry->lastref: %d\n", (int)e->lastref);
    debug(20, level)("StoreEntry->expires: %d\n", (int)e->expires);
    debug(20, level)("StoreEntry->lastmod: %d\n", (int)e->lastmod);
    debug(20, level)("StoreEntry->swap_file_sz: %d\n", (int)e->swap_file_sz);
    debug(20, level)("StoreEntry->refcount: %d\n", (int)e->refcount);
    debug(20, level)("StoreEntry->flags: %s\n", storeEntryFlags(e));
    debug(20, level)("StoreEntry->swap_dirn: %d\n", (int)e->swap_dirn);
    debug(20, level)("StoreEntry->swap_filen: %d\n", (int)e->swap_filen);
    debug(20, level)("StoreEntry->lock_count: %d\n", (int)e->lock_count);
    debug(20, level)("StoreEntry->mem_status: %d\n", (int)e->mem_status);
    debug(20, level)("StoreEntry->ping_status: %d\n", (int)e->ping_status);
    debug(20, level)("StoreEntry->store_status: %d\n", (int)e->store_status);
    debug(20, level)("StoreEntry->swap_status: %d\n", (int)e->swap_status);
}

/* ---------------------------------------------------------- memory */

void storeSetMemStatus(StoreEntry *e, int new_status)
{
    MemObject *mem = e->mem_obj;
    // Returning before the assertion lets an entry that has no MemObject be set to NOT_IN_MEMORY
    // again.
    if (new_status == (int)e->mem_status)
        return;
    velko_assert(mem != nullptr);
    if (new_status == IN_MEMORY) {
        velko_assert(mem->inmem_lo == 0);
        // Special entries stay out of the policy, so a purge does not pick them. The flag must not
        // change while the entry is in memory, or the removal below would not match this step.
        if (!EBIT_TEST(e->flags, ENTRY_SPECIAL) && mem_policy && mem_policy->Add)
            mem_policy->Add(mem_policy, e, &mem->repl);
        hot_obj_count++;
    } else {
        if (!EBIT_TEST(e->flags, ENTRY_SPECIAL) && mem_policy && mem_policy->Remove)
            mem_policy->Remove(mem_policy, e, &mem->repl);
        hot_obj_count--;
    }
    e->mem_status = (unsigned int)new_status;
}

// Drops the memory copy. An entry without a finished swap file has nothing left after that and is
// released too, so the caller must not rely on it afterwards.
void storePurgeMem(StoreEntry *e)
{
    if (!e->mem_obj)
        return;
    debug(20, 3)("storePurgeMem: Freeing memory-copy of %s\n", storeEntryKeyText(e));
    storeSetMemStatus(e, NOT_IN_MEMORY);
    // Comes before the MemObject is destroyed: the reply worth keeping is moved out, and the rest
    // is freed.
    storeKeepReply(e);
    destroy_MemObject(e);
    if (e->swap_status != SWAPOUT_DONE)
        storeRelease(e);
}

/* ------------------------------------------- replies kept past the memory copy */

// The next reader of a swap file would parse the same stored reply header
// again: the parse (with the client side's hit header made from it) waits
// in a small table by file, and is taken only for the very bytes it was
// made from. Bounded: one reply per slot, the older one freed.
struct StoreKeptReply {
    // Null marks a free slot.
    HttpReply *rep;
    void *hit_header;
    FREE *hit_header_free;
    int dirn;
    int filen;
};

static constexpr int STORE_KEPT_REPLIES = 256;
static StoreKeptReply storeKeptReplies[STORE_KEPT_REPLIES];
static int storeKeptReplyCount = 0;

static StoreKeptReply *storeKeptReplySlot(int dirn, int filen)
{
    // In directory 0, files 5 and 261 both land in slot 5, so users of a slot have to compare
    // directory and file. The directory is mixed in to spread equal file numbers: file 5 of
    // directory 1 goes to slot 124.
    const unsigned h = (unsigned)filen ^ ((unsigned)dirn * 0x9e3779b1u >> 8);
    return &storeKeptReplies[h % STORE_KEPT_REPLIES];
}

static void storeKeptReplyClear(StoreKeptReply *k)
{
    if (!k->rep)
        return;
    httpReplyDelete(k->rep);
    if (k->hit_header && k->hit_header_free)
        k->hit_header_free(k->hit_header);
    *k = StoreKeptReply{};
    storeKeptReplyCount--;
}

static void storeKeepReply(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    HttpReply *rep = mem->reply;
    // Only a reply still equal to the parse of its stored bytes, of a file
    // that stays.
    if (shutting_down || !rep || !rep->source || e->swap_status != SWAPOUT_DONE || e->swap_filen < 0 ||
        EBIT_TEST(e->flags, RELEASE_REQUEST))
        return;
    StoreKeptReply *k = storeKeptReplySlot(e->swap_dirn, e->swap_filen);
    storeKeptReplyClear(k);
    k->rep = rep;
    k->hit_header = mem->hit_header;
    k->hit_header_free = mem->hit_header_free;
    k->dirn = e->swap_dirn;
    k->filen = e->swap_filen;
    storeKeptReplyCount++;
    // Ownership has moved to the slot; the nulls keep destroy_MemObject from freeing the reply and
    // its header.
    mem->reply = nullptr;
    mem->hit_header = nullptr;
    mem->hit_header_free = nullptr;
}

static void storeKeptReplyDrop(const StoreEntry *e)
{
    if (e->swap_filen < 0 || storeKeptReplyCount == 0)
        return;
    StoreKeptReply *k = storeKeptReplySlot(e->swap_dirn, e->swap_filen);
    // The slot may hold the reply of another file that shares it, and that one stays.
    if (k->rep && k->dirn == e->swap_dirn && k->filen == e->swap_filen)
        storeKeptReplyClear(k);
}

// Fills the entry's still unparsed reply from the kept one and returns 1. It returns 0, with the
// slot untouched, when the file or the bytes in buf do not match; the caller then has to parse
// them itself.
int storeReuseKeptReply(StoreEntry *e, const char *buf, size_t len)
{
    MemObject *mem = e->mem_obj;
    if (storeKeptReplyCount == 0 || e->swap_filen < 0 || !mem || !mem->reply || mem->reply->pstate >= psParsed)
        return 0;
    StoreKeptReply *k = storeKeptReplySlot(e->swap_dirn, e->swap_filen);
    if (!k->rep || k->dirn != e->swap_dirn || k->filen != e->swap_filen ||
        !httpReplyIsParseOfBlock(k->rep, buf, len))
        return 0;
    httpReplyTakeOver(mem->reply, k->rep);
    // an expiry taken from our clock is the clock's now, as a parse now
    mem->reply->expires = httpReplyExpiry(mem->reply);
    // The kept header moves to the entry, or is freed if the entry already has its own. The slot
    // is then blanked directly, as storeKeptReplyClear would free a header that is now in use.
    if (!mem->hit_header) {
        mem->hit_header = k->hit_header;
        mem->hit_header_free = k->hit_header_free;
    } else if (k->hit_header && k->hit_header_free) {
        k->hit_header_free(k->hit_header);
    }
    *k = StoreKeptReply{};
    storeKeptReplyCount--;
    return 1;
}

int storeKeptReplyNumber(void)
{
    return storeKeptReplyCount;
}

static void storeKeptRepliesFree(void)
{
    for (StoreKeptReply &k : storeKeptReplies)
        storeKeptReplyClear(&k);
}

void storeGetMemSpace(int size)
{
    const time_t now = storeNow();
    // Later calls in the same second return without looking, so the page limit is a soft one that
    // appends may pass for a moment.
    if (store_mem_purge_last == now)
        return;
    store_mem_purge_last = now;
    // Rounds up, with a page to spare for exact multiples: 10000 bytes ask for 3 pages, 4096 bytes
    // for 2.
    int pages_needed = size / SM_PAGE_SIZE + 1;
    if (store_mem_pages + pages_needed < store_pages_max)
        return;
    debug(20, 2)("storeGetMemSpace: Starting, need %d pages\n", pages_needed);
    int released = 0;
    if (mem_policy && mem_policy->PurgeInit) {
        RemovalPurgeWalker *walker = mem_policy->PurgeInit(mem_policy, 100000);
        StoreEntry *e;
        // The policy names the entries to give up, one at a time, and the walk stops as soon as
        // the new pages fit. storePurgeMem may destroy the entry, so it is not used after the
        // call.
        while ((e = walker->Next(walker))) {
            storePurgeMem(e);
            released++;
            if (store_mem_pages + pages_needed < store_pages_max)
                break;
        }
        walker->Done(walker);
    }
    debug(20, 3)("storeGetMemSpace stats:\n");
    debug(20, 3)("  %6d HOT objects\n", hot_obj_count);
    debug(20, 3)("  %6d were released\n", released);
}

/* ---------------------------------------------------------- cachability */

static int storeCachableRefusal(StoreEntry *e, int64_t *counter, const char *why)
{
    debug(20, 2)("storeCheckCachable: NO: %s\n", why);
    (*counter)++;
    // A refusal is final. The entry turns private, and a later check normally counts it under
    // release_request, whatever the first reason was.
    storeReleaseRequest(e);
    EBIT_CLR(e->flags, ENTRY_CACHABLE);
    return 0;
}

// Decides whether the object may go to disk. The tests run in order and the first that fails is
// the one counted, so the numbers depend on this order; they count calls, not objects.
int storeCheckCachable(StoreEntry *e)
{
    StoreCheckCachableStats &h = store_check_cachable_hist;
    const MemObject *mem = e->mem_obj;
    const int64_t content_length = mem ? mem->reply->content_length : -1;
    const int64_t min_size = (int64_t)Config.minimum_object_size;
    const int64_t max_size = (int64_t)Config.maximum_object_size;
    if (e->store_status == STORE_OK && EBIT_TEST(e->flags, ENTRY_BAD_LENGTH))
        return storeCachableRefusal(e, &h.no.wrong_content_length, "wrong content-length");
    if (EBIT_TEST(e->flags, RELEASE_REQUEST))
        return storeCachableRefusal(e, &h.no.release_request, "release requested");
    if (!EBIT_TEST(e->flags, ENTRY_CACHABLE))
        return storeCachableRefusal(e, &h.no.not_entry_cachable, "not cachable");
    // The one refusal that does not request a release: the entry may go on serving from memory
    // until its negative expiry.
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED)) {
        debug(20, 3)("storeCheckCachable: NO: negative cached\n");
        h.no.negative_cached++;
        return 0;
    }
    // Either the announced length or the bytes received so far can be too much, so an object of
    // unannounced length is caught while it grows.
    if (mem && (content_length > max_size || (int64_t)mem->inmem_hi > max_size))
        return storeCachableRefusal(e, &h.no.too_big, "too big");
    if (mem && !EBIT_TEST(e->flags, ENTRY_SPECIAL) &&
        ((e->store_status == STORE_OK && (int64_t)mem->object_sz < min_size) ||
         (content_length >= 0 && content_length < min_size)))
        return storeCachableRefusal(e, &h.no.too_small, "too small");
    if (EBIT_TEST(e->flags, KEY_PRIVATE))
        return storeCachableRefusal(e, &h.no.private_key, "private key");
    // A swap-out already begun keeps its yes: the limits on open files below matter only when a
    // new one would start. Such calls are not counted.
    if (e->swap_status != SWAPOUT_NONE)
        return 1;
    if (Config.max_open_disk_fds && store_open_disk_fd > Config.max_open_disk_fds)
        return storeCachableRefusal(e, &h.no.too_many_open_files, "too many disk files open");
    if (Velko_MaxFD - fd_table.Number_FD < reserved_fds)
        return storeCachableRefusal(e, &h.no.too_many_open_fds, "too many FD's open");
    h.yes.Default++;
    return 1;
}

void storeCheckCachableStats(StoreEntry *sentry)
{
    const StoreCheckCachableStats &h = store_check_cachable_hist;
    storeAppendFormat(sentry, "Category\t Count\n");
    storeAppendFormat(sentry, "no.not_entry_cachable\t%lld\n", (long long)h.no.not_entry_cachable);
    storeAppendFormat(sentry, "no.release_request\t%lld\n", (long long)h.no.release_request);
    storeAppendFormat(sentry, "no.wrong_content_length\t%lld\n", (long long)h.no.wrong_content_length);
    storeAppendFormat(sentry, "no.negative_cached\t%lld\n", (long long)h.no.negative_cached);
    storeAppendFormat(sentry, "no.too_big\t%lld\n", (long long)h.no.too_big);
    storeAppendFormat(sentry, "no.too_small\t%lld\n", (long long)h.no.too_small);
    storeAppendFormat(sentry, "no.private_key\t%lld\n", (long long)h.no.private_key);
    storeAppendFormat(sentry, "no.too_many_open_files\t%lld\n", (long long)h.no.too_many_open_files);
    storeAppendFormat(sentry, "no.too_many_open_fds\t%lld\n", (long long)h.no.too_many_open_fds);
    storeAppendFormat(sentry, "yes.default\t%lld\n", (long long)h.yes.Default);
}

/* ---------------------------------------------------------- start-up and maintenance */

void storeRecomputeLimits(void)
{
    // The marks are percentages of the total size in KB: with 1000000 KB and a high mark of 95,
    // store_swap_high is 950000.
    store_swap_high = (long)(((double)store_swap_max_size * Config.cache_swap_high) / 100.0);
    store_swap_low = (long)(((double)store_swap_max_size * Config.cache_swap_low) / 100.0);
    store_pages_max = (int)(Config.cache_mem / SM_PAGE_SIZE);
}

void storeInitialize(void)
{
    storeKeySetupNull();
    storeInitPools();
    storeRecomputeLimits();
    // A zero setting would divide by zero, so 1 takes its place. For example, 1000000 KB with an
    // average of 10 gives 100000 objects, and at 20 per bucket a target of 5000 buckets.
    long avg = Config.store_avg_object_size ? (long)Config.store_avg_object_size : 1;
    long estimate = store_swap_max_size / avg;
    debug(20, 1)("Swap maxSize %lu KB, estimated %ld objects\n", (unsigned long)store_swap_max_size, estimate);
    long per_bucket = Config.store_objects_per_bucket > 0 ? Config.store_objects_per_bucket : 1;
    long target = estimate / per_bucket;
    debug(20, 1)("Target number of buckets: %ld\n", target);
    // The target is cut to 2^30 before the cast, so that a huge cache cannot overflow the int.
    int buckets = storeKeyBucketCount((int)(target > (1L << 30) ? (1L << 30) : target));
    debug(20, 1)("Using %d Store buckets\n", buckets);
    debug(20, 1)("Max Mem  size: %lu KB\n", (unsigned long)(Config.cache_mem >> 10));
    debug(20, 1)("Max Swap size: %lu KB\n", (unsigned long)store_swap_max_size);
    store_table = hash_new(storeKeyCompare, buckets, storeKeyBucketOf);
    store_public_head_seen = false;
    // With no policy configured mem_policy stays null, and storeGetMemSpace then finds nothing to
    // purge.
    if (Config.memory_replacement_policy)
        mem_policy = removalPolicyCreate(Config.memory_replacement_policy);
    debug(20, 1)("Local cache digest is 'off'\n");
    storeLogFileOpen();
    arrayReset(&LateReleaseStack);
    late_released = 0;
    eventAdd("storeLateRelease", storeLateRelease, nullptr, 1.0, 1);
    storeDirInitialize();
    storeRebuildBegin();
    cachemgrRegister("storedir", "Store Directory Stats", storeDirStatsPage, 0, 1);
    cachemgrRegister("store_check_cachable_stats", "storeCheckCachable() Stats", storeCheckCachableStats, 0,
                         1);
    cachemgrRegister("store_io", "Store IO Interface Stats", storeIoStatsPage, 0, 1);
}

void storeRegisterModules(void)
{
    // The types live for the process: once is enough.
    static int registered = 0;
    if (registered)
        return;
    registered = 1;
    replPolicySetup();
    storeRegisterDirType("ufs", storeUfsDirSetup);
}

void storeMaintainSwapSpace(void *unused)
{
    (void)unused;
    static time_t last_warn_time = 0;
    const time_t now = storeNow();
    storeDirMaintainAll();
    // The warning comes at most once in 30 seconds, although this check schedules itself again
    // after each run.
    if (store_swap_size > store_swap_max_size && now - last_warn_time > 30) {
        debug(20, 0)("WARNING: Disk space over limit: %ld KB > %lu KB\n", store_swap_size,
                     (unsigned long)store_swap_max_size);
        last_warn_time = now;
    }
    eventAdd("MaintainSwapSpace", storeMaintainSwapSpace, nullptr, 1.0, 1);
}

void storeFreeMemory(void)
{
    storeKeptRepliesFree();
    memAppendRoomFree();
    if (store_table) {
        hash_walk_start(store_table);
        StoreEntry *e;
        // destroy_StoreEntry unlinks the entry in the middle of the walk, so the walk has to bear
        // the removal of the entry it has just returned. Locks no longer count here.
        while ((e = (StoreEntry *)hash_walk_next(store_table))) {
            if (e->mem_obj)
                storeSetMemStatus(e, NOT_IN_MEMORY);
            storeDirReplRemove(e);
            destroy_StoreEntry(e);
        }
        hash_walk_end(store_table);
        hash_free(store_table);
        store_table = nullptr;
    }
    // Parked entries were in the table under private keys and have been destroyed with it, so the
    // stack is emptied without releasing them again.
    arrayClear(&LateReleaseStack);
    arrayReset(&LateReleaseStack);
    hot_obj_count = 0;
}
