// The disk store's type-independent layer: the cache directories and the
// registry of their types, choosing a directory for a new object, swap-size
// accounting, the swap-log calls, clean swap logs for all directories, the
// store I/O calls of swap-out and swap-in, and the directory pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct CacheDir;
struct StoreEntry;
struct storeIOState;
struct RemovalPolicy;
struct RemovalPolicyNode;
struct RemovalPolicyWalker;
struct RemovalPurgeWalker;
typedef void FREE(void *);

// Swap-log operations.
#define SWAP_LOG_NOP 0
#define SWAP_LOG_ADD 1
#define SWAP_LOG_DEL 2
#define SWAP_LOG_MAX 3
extern const char *const swap_log_op_str[];

// Close callback and file-number notification of an open swap file.
typedef void STIOCB(void *their_data, int errflag, storeIOState *sio);
typedef void STFNCB(void *their_data, int errflag, storeIOState *sio);
// Read completion: bytes read, or < 0 on error.
typedef void STRCB(void *their_data, const char *buf, ssize_t len);

// The operation slots of a directory type.
typedef void STINIT(CacheDir *);
typedef void STNEWFS(CacheDir *);
typedef void STDUMP(StoreEntry *, CacheDir *);
typedef void STFREE(CacheDir *);
typedef int STDBLCHECK(CacheDir *, StoreEntry *);
typedef void STSTATFS(CacheDir *, StoreEntry *);
typedef void STMAINTAINFS(CacheDir *);
typedef int STCHECKOBJ(CacheDir *, const StoreEntry *);
typedef void STREFOBJ(CacheDir *, StoreEntry *);
typedef void STUNREFOBJ(CacheDir *, StoreEntry *);
typedef int STCALLBACK(CacheDir *);
typedef void STSYNC(CacheDir *);
typedef storeIOState *STOBJCREATE(CacheDir *, StoreEntry *, STFNCB *, STIOCB *, void *);
typedef storeIOState *STOBJOPEN(CacheDir *, StoreEntry *, STFNCB *, STIOCB *, void *);
typedef void STOBJCLOSE(CacheDir *, storeIOState *);
typedef void STOBJREAD(CacheDir *, storeIOState *, char *, size_t, off_t, STRCB *, void *);
typedef void STOBJWRITE(CacheDir *, storeIOState *, char *, size_t, off_t, FREE *);
typedef void STOBJUNLINK(CacheDir *, StoreEntry *);
typedef void STLOGOPEN(CacheDir *);
typedef void STLOGCLOSE(CacheDir *);
typedef void STLOGWRITE(const CacheDir *, const StoreEntry *, int);
typedef int STLOGCLEANSTART(CacheDir *);
typedef const StoreEntry *STLOGCLEANNEXTENTRY(CacheDir *);
typedef void STLOGCLEANWRITE(CacheDir *, const StoreEntry *);
typedef void STLOGCLEANDONE(CacheDir *);

struct CacheDir {
    char *type;
    long cur_size;   // KB
    long low_size;   // KB
    long max_size;   // KB
    char *path;
    int index;
    int64_t max_objsize;  // the "max-size" option in bytes, -1 none
    RemovalPolicy *repl;
    int removals;
    int scanned;
    struct {
        unsigned int selected : 1;
        unsigned int read_only : 1;
    } flags;
    STINIT *init;
    STNEWFS *newfs;
    STDUMP *dump;
    STFREE *freefs;
    STDBLCHECK *dblcheck;
    STSTATFS *statfs;
    STMAINTAINFS *maintainfs;
    STCHECKOBJ *checkobj;
    STREFOBJ *refobj;
    STUNREFOBJ *unrefobj;
    STCALLBACK *callback;
    STSYNC *sync;
    struct {
        STOBJCREATE *create;
        STOBJOPEN *open;
        STOBJCLOSE *close;
        STOBJREAD *read;
        STOBJWRITE *write;
        STOBJUNLINK *unlink;
    } obj;
    struct {
        STLOGOPEN *open;
        STLOGCLOSE *close;
        STLOGWRITE *write;
        struct {
            STLOGCLEANSTART *start;
            STLOGCLEANNEXTENTRY *nextentry;
            STLOGCLEANWRITE *write;  // set by start while a clean log is written
            STLOGCLEANDONE *done;
            void *state;
        } clean;
        int writes_since_clean;
    } log;
    int blksize;  // bytes
    void *fsdata;
};

struct storeIOState {
    int swap_dirn;
    int swap_filen;
    StoreEntry *e;
    off_t st_size;  // known after an open
    off_t offset;
    int fd;  // the open file's descriptor, for readers that send it whole; -1 none
    STIOCB *callback;  // close callback
    void *callback_data;
    struct {
        STRCB *callback;
        void *callback_data;
    } read;
    struct {
        unsigned int closing : 1;
    } flags;
    void *fsstate;
    FREE *fsstate_free;  // gives fsstate back when the state is freed
};

// The directory-type registry.
struct CacheDirOption;
typedef void STFSPARSE(CacheDir *, int index, char *path);
typedef void STFSRECONFIGURE(CacheDir *, int index, char *path);
typedef void STFSSHUTDOWN(void);
struct storefs_entry_t {
    const char *typestr;
    STFSPARSE *parsefunc;
    STFSRECONFIGURE *reconfigurefunc;
    STFSSHUTDOWN *donefunc;
};
typedef void STSETUP(storefs_entry_t *);
extern storefs_entry_t *storefs_list;
void storeRegisterDirType(const char *type, STSETUP *setup);

// The options of a cache_dir line: a type's own table, then the common one.
typedef void CacheDirOptionParse(CacheDir *dir, const char *option, const char *value, int reconfiguring);
typedef void CacheDirOptionDump(StoreEntry *e, const char *option, const CacheDir *dir);
struct CacheDirOption {
    const char *name;
    CacheDirOptionParse *parse;
    CacheDirOptionDump *dump;
};
void parseCacheDirOptions(CacheDir *dir, const CacheDirOption *options, int reconfiguring);
void dumpCacheDirOptions(StoreEntry *e, const CacheDirOption *options, const CacheDir *dir);

// Replacement policies: the registry, and what the policies share.
struct RemovalPolicyConfig;
struct wordlist;
typedef RemovalPolicy *REMOVALPOLICYCREATE(wordlist *args);
void storeRegisterPolicy(const char *type, REMOVALPOLICYCREATE *create);
// The policy a setting names ("lru" when there is none); an unknown name is fatal.
RemovalPolicy *removalPolicyCreate(const RemovalPolicyConfig *settings);
void replPolicySetup(void);
RemovalPolicy *createRemovalPolicy_lru(wordlist *args);
RemovalPolicy *createRemovalPolicy_heap(wordlist *args);
RemovalPolicy *removalPolicyNew(const char *type);
RemovalPolicyWalker *removalPolicyWalkerNew(RemovalPolicy *policy);
RemovalPurgeWalker *removalPurgeWalkerNew(RemovalPolicy *policy, int max_scan);
// The kind of node a policy is given: an entry's own (disk) or its memory object's.
#define REMOVAL_NODE_STORE_ENTRY 1
#define REMOVAL_NODE_MEM_OBJECT 2
int removalPolicyNodeType(const StoreEntry *e, const RemovalPolicyNode *node);
RemovalPolicyNode *removalPolicyNodeOf(StoreEntry *e, int type);
// The end of a walk of a policy of the given type: the walker count falls,
// the walker's data and the walker are freed.
void removalPolicyWalkEnd(RemovalPolicy *policy, const char *type, int *nwalkers, void *walker_data, void *walker);
// An entry leaves its directory's policy.
void storeDirReplRemove(StoreEntry *e);

// The largest "max-size" of all directories in bytes, -1 when none has one.
extern int64_t storeMaxObjectSize;
// Objects on disk.
extern int n_disk_objects;

struct StoreIoStats {
    struct {
        int calls;
        int select_fail;
        int create_fail;
        int success;
    } create;
};
extern StoreIoStats store_io_stats;

// The directory chosen for a new object, -1 when none accepts it.
typedef int STDIRSELECT(const StoreEntry *e);
extern STDIRSELECT *storeDirSelectSwapDir;
int storeDirPickLeastLoad(const StoreEntry *e);
int storeDirPickRoundRobin(const StoreEntry *e);
int storeDirAcceptsSize(int dirn, int64_t size);

CacheDir *storeDirAt(int dirn);
void storeDirInitialize(void);
void storeDirComputeSizes(void);
void storeDirAdjustSwapSize(CacheDir *dir, size_t bytes, int sign);
void storeDirShrinkToCurrent(int dirn);
void storeDirSwapLog(const StoreEntry *e, int op);
const char *storeDirPath(int dirn);
void storeDirRunCallbacks(void);
void storeDirSyncAll(void);
void storeDirCloseAllLogs(void);
void storeDirOpenAllLogs(void);
// Every directory's maintain slot (once a second).
void storeDirMaintainAll(void);
[[noreturn]] void storeDirCreateAll(void);
// 0 with the figures, 1 after a logged failure.
int storeDirFsUsage(const char *path, long long *totalKB, long long *freeKB, long long *totalInodes,
                    long long *freeInodes);
int storeDirFsBlockSize(const char *path, int *blksize);
int storeDirWriteCleanLogs(int reopen);
void storeDirStatsPage(StoreEntry *sentry);
void storeIoStatsPage(StoreEntry *sentry);
// The entry's directory is told of a reference or a dereference.
void storeDirReferenced(StoreEntry *e);
void storeDirDereferenced(StoreEntry *e);

// The store I/O calls.
storeIOState *storeCreate(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *callback_data);
storeIOState *storeIoOpen(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *callback_data);
void storeIoClose(storeIOState *sio);
void storeIoRead(storeIOState *sio, char *buf, size_t size, off_t offset, STRCB *callback, void *callback_data);
void storeIoWrite(storeIOState *sio, char *buf, size_t size, off_t offset, FREE *free_func);
void storeIoUnlink(StoreEntry *e);
off_t storeOffset(const storeIOState *sio);
// A new I/O state (callback data "storeIOState"); its free function hands
// fsstate to free_fsstate.
storeIOState *storeIOStateNew(FREE *free_fsstate);
