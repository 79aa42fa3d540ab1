// The object store: entries found by their cache key, the memory objects of
// entries being fetched or read, locking and release, appending and
// completion, the cachability decision and the memory limit.
#pragma once

#include "core/hash.h"
#include "core/list.h"
#include "http/url.h"
#include "store/stmem.h"
#include "store/store_key_md5.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <sys/time.h>

struct HttpReply;
struct Packer;
struct StoreEntry;
struct request_t;
struct storeIOState;

// Entry flags (bit numbers).
#define ENTRY_SPECIAL 0
#define ENTRY_REVALIDATE 1
#define DELAY_SENDING 2
#define RELEASE_REQUEST 3
#define REFRESH_REQUEST 4
#define ENTRY_CACHABLE 5
#define ENTRY_DISPATCHED 6
#define KEY_PRIVATE 7
#define ENTRY_FWD_HDR_WAIT 8
#define ENTRY_NEGCACHED 9
#define ENTRY_VALIDATED 10
#define ENTRY_BAD_LENGTH 11
#define ENTRY_ABORTED 12
#define ENTRY_FLAG_COUNT 13

#define EBIT_SET(flag, bit) ((void)((flag) |= ((1u << (bit)))))
#define EBIT_CLR(flag, bit) ((void)((flag) &= ~((1u << (bit)))))
#define EBIT_TEST(flag, bit) (((flag) & (1u << (bit))) != 0)

enum mem_status_t { NOT_IN_MEMORY = 0, IN_MEMORY = 1 };
enum ping_status_t { PING_NONE = 0, PING_WAITING = 1, PING_DONE = 2 };
enum store_status_t { STORE_OK = 0, STORE_PENDING = 1 };
enum swap_status_t { SWAPOUT_NONE = 0, SWAPOUT_WRITING = 1, SWAPOUT_DONE = 2 };

// Printed names of the flags and the status values.
extern const char *const storeEntryFlagNames[ENTRY_FLAG_COUNT];
extern const char *const memStatusStr[];
extern const char *const pingStatusStr[];
extern const char *const storeStatusStr[];
extern const char *const swapStatusStr[];

// A replacement-policy node: one pointer the policy owns.
struct RemovalPolicyNode {
    void *data;
};

struct RemovalPolicy;
struct RemovalPolicyWalker;
struct RemovalPurgeWalker;

// The operations a replacement policy offers the store; an empty slot
// means the policy does not offer it.
struct RemovalPolicy {
    const char *_type;
    void *_data;
    void (*Free)(RemovalPolicy *policy);
    void (*Add)(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node);
    void (*Remove)(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node);
    void (*Referenced)(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node);
    void (*Dereferenced)(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node);
    RemovalPolicyWalker *(*WalkInit)(RemovalPolicy *policy);
    RemovalPurgeWalker *(*PurgeInit)(RemovalPolicy *policy, int max_scan);
    void (*Stats)(RemovalPolicy *policy, StoreEntry *sentry);
};

struct RemovalPolicyWalker {
    RemovalPolicy *_policy;
    void *_data;
    const StoreEntry *(*Next)(RemovalPolicyWalker *walker);
    void (*Done)(RemovalPolicyWalker *walker);
};

struct RemovalPurgeWalker {
    RemovalPolicy *_policy;
    void *_data;
    int scanned, max_scan, locked;
    StoreEntry *(*Next)(RemovalPurgeWalker *walker);
    void (*Done)(RemovalPurgeWalker *walker);
};

typedef void STABH(void *data);
// Neighbour reply callback kept with the ping start time.
typedef void IRCB(void *peer, int peer_type, int proto, void *reply, void *data);

struct MemObject {
    method_t method;
    char *url;
    mem_hdr data;
    int inmem_hi;  // one past the last object byte received
    int inmem_lo;  // lowest object offset still held
    DlinkHead clients;
    int nclients;
    struct {
        int queue_offset;     // object bytes handed to the swap file
        int write_offset;     // of those, object bytes given to its writes
        char *meta;           // the file's meta header until its first write
        mem_node *memnode;    // last page handed to the swap file
        storeIOState *sio;
    } swapout;
    HttpReply *reply;
    request_t *request;
    struct timeval start_ping;
    IRCB *ping_reply_callback;
    void *ircb_data;
    struct {
        STABH *callback;
        void *data;
    } abort;
    char *log_url;   // the url's own storage when the texts are equal
    RemovalPolicyNode repl;
    int id;          // private-key id
    int object_sz;   // -1 until complete or aborted
    int swap_hdr_sz;
    char *vary_headers;
    // What the client side made once from the stored reply header for the
    // hits that follow; freed with its own routine when the object goes.
    void *hit_header;
    FREE *hit_header_free;
};

struct StoreEntry {
    HashLink hash;  // key (an "MD5 digest" object owned here) and chain link
    MemObject *mem_obj;
    RemovalPolicyNode repl;
    int32_t timestamp;
    int32_t lastref;
    int32_t expires;
    int32_t lastmod;
    uint32_t swap_file_sz;
    uint16_t refcount;
    uint16_t flags;
    signed int swap_filen : 25;
    signed int swap_dirn : 7;
    uint16_t lock_count;
    unsigned int mem_status : 3;
    unsigned int ping_status : 3;
    unsigned int store_status : 3;
    unsigned int swap_status : 3;
};

// The counters of the "store_check_cachable_stats" page (a long run
// passes 2^31).
struct StoreCheckCachableStats {
    struct {
        int64_t not_entry_cachable;
        int64_t release_request;
        int64_t wrong_content_length;
        int64_t negative_cached;
        int64_t too_big;
        int64_t too_small;
        int64_t private_key;
        int64_t too_many_open_files;
        int64_t too_many_open_fds;
    } no;
    struct {
        int64_t Default;
    } yes;
};

// Store-wide state.
extern HashTable *store_table;
extern int hot_obj_count;             // entries IN_MEMORY
extern int store_pages_max;           // cache_mem / 4096
extern long store_swap_high;          // KB
extern long store_swap_low;           // KB
extern long store_swap_size;          // KB on disk, kept by the directory layer
extern long store_swap_max_size;      // KB configured over all cache directories
extern int store_open_disk_fd;        // swap-in, swap-out and rebuild files
extern RemovalPolicy *mem_policy;
extern StoreCheckCachableStats store_check_cachable_hist;
// Read by the watchdog thread without a lock.
extern std::atomic<int> store_dirs_rebuilding;
extern std::atomic<int> store_rebuild_progress;
extern time_t store_mem_purge_last;   // second of the last storeGetMemSpace run

// Creation and lookup.
StoreEntry *new_StoreEntry(int with_memobj, const char *url, const char *log_url);
MemObject *new_MemObject(const char *url, const char *log_url);
StoreEntry *storeCreateEntry(const char *url, const char *log_url, request_flags flags, method_t method);
StoreEntry *storeGet(const cache_key *key);
StoreEntry *storeGetPublicByUrl(const char *url, method_t method);
StoreEntry *storeGetPublicForRequestMethod(request_t *request, method_t method);
StoreEntry *storeGetPublicForRequest(request_t *request);
// False while the table can hold no public copy of a HEAD request.
bool storeMayHoldPublicHead(void);
void storeEnsureMemObject(StoreEntry *e, const char *url, const char *log_url);

// Keys.
void storeMakeKeyPrivate(StoreEntry *e);
void storeSetPublicKey(StoreEntry *e);
void storeHashInsert(StoreEntry *e, const cache_key *key);
void storeHashRemove(StoreEntry *e);

// Locks and release.
void storeLockObject(StoreEntry *e);
int storeUnlockObject(StoreEntry *e);
int storeEntryIsLocked(const StoreEntry *e);
void storeReleaseRequest(StoreEntry *e);
void storeRelease(StoreEntry *e);
void destroy_StoreEntry(void *data);
void destroy_MemObject(StoreEntry *e);
// Drops what the client side keeps from the stored header (it no longer
// describes the bytes the object holds).
void memObjectDropHitHeader(MemObject *mem);
void storeLateRelease(void *unused);

// Appending and completion.
void storeAppend(StoreEntry *e, const char *buf, int len);
// storeAppend without the copy: a reader fills the room described (the
// memory pages' own bytes, memAppendRoom) and storeAppendFilled then appends
// the len bytes it put there, with everything storeAppend does after its
// copy. Nothing may append to the entry in between.
int storeAppendRoom(StoreEntry *e, int want, struct iovec *iov, int iov_max, int *iovcnt);
void storeAppendFilled(StoreEntry *e, int len);
void storeAppendFormat(StoreEntry *e, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void storeAppendFormatV(StoreEntry *e, const char *fmt, va_list vargs);
void storeBeginBuffering(StoreEntry *e);
void storeEndBuffering(StoreEntry *e);
void storeComplete(StoreEntry *e);
void storeAbort(StoreEntry *e);
void storeSetAbortHandler(StoreEntry *e, STABH *callback, void *data);
void storeClearAbortHandler(StoreEntry *e);
int storeEntryValidLength(const StoreEntry *e);
void storeSetTimestamps(StoreEntry *e);
void storeExpireNow(StoreEntry *e);
void storeSetNegativeCached(StoreEntry *e);
int storeEntryValidToSend(StoreEntry *e);
void storeEntryReset(StoreEntry *e);

// Accessors.
int storeObjectLength(const StoreEntry *e);
int storeEntryBodyLength(const StoreEntry *e);
const char *storeEntryUrl(const StoreEntry *e);
void storeEntryDebugDump(const StoreEntry *e, int level);
// "SPECIAL,PRIVATE," ... in a static buffer.
const char *storeEntryFlags(const StoreEntry *e);

// Memory.
void storeSetMemStatus(StoreEntry *e, int new_status);
void storePurgeMem(StoreEntry *e);
void storeGetMemSpace(int size);

// Cachability.
int storeCheckCachable(StoreEntry *e);
void storeCheckCachableStats(StoreEntry *sentry);

// Start-up and maintenance.
void storeInitialize(void);
void storeRecomputeLimits(void);
void storeRegisterModules(void);
void storeMaintainSwapSpace(void *unused);
// Frees every entry and the table (shutdown, tests).
void storeFreeMemory(void);

// A swap file's reply parse kept from its last memory copy: moved into the
// entry's fresh MemObject when it is the parse of exactly the header block
// that the object's first bytes [buf, buf + len), read now, begin with; 1
// when so. storeKeptReplyNumber: how many wait.
int storeReuseKeptReply(StoreEntry *e, const char *buf, size_t len);
int storeKeptReplyNumber(void);

// Memory pool set-up of the store's records (idempotent).
void storeInitPools(void);
