// Typed memory pools, string-buffer size classes and the "mem" page.
#pragma once

#include "core/MemPool.h"

#include <cstddef>

struct Packer;

// Pool types: number, label, object size. A size of 0 means the record is
// declared by its own module, which registers the pool with memDataInit
// (or memRegisterType) before its first allocation. Number 21 is never used.
#define MEM_TYPE_TABLE(X)                                              \
    X(MEM_2K_BUF, 1, "2K Buffer", 2048)                                \
    X(MEM_4K_BUF, 2, "4K Buffer", 4096)                                \
    X(MEM_8K_BUF, 3, "8K Buffer", 8192)                                \
    X(MEM_16K_BUF, 4, "16K Buffer", 16384)                             \
    X(MEM_32K_BUF, 5, "32K Buffer", 32768)                             \
    X(MEM_64K_BUF, 6, "64K Buffer", 65536)                             \
    X(MEM_ACL, 7, "acl", 0)                                            \
    X(MEM_ACL_DENY_INFO_LIST, 8, "acl_deny_info_list", 0)              \
    X(MEM_ACL_IP_DATA, 9, "acl_ip_data", 0)                            \
    X(MEM_ACL_LIST, 10, "acl_list", 0)                                 \
    X(MEM_ACL_NAME_LIST, 11, "acl_name_list", 0)                       \
    X(MEM_AUTH_USER_T, 12, "auth_user_t", 0)                           \
    X(MEM_AUTH_USER_HASH, 13, "auth_user_hash_pointer", 0)             \
    X(MEM_ACL_PROXY_AUTH_MATCH, 14, "acl_proxy_auth_match_cache", 0)   \
    X(MEM_ACL_USER_DATA, 15, "acl_user_data", 0)                       \
    X(MEM_ACL_TIME_DATA, 16, "acl_time_data", 0)                       \
    X(MEM_CLIENT_INFO, 17, "ClientInfo", 0)                            \
    X(MEM_CLIENT_SOCK_BUF, 18, "Client Socket Buffer", 4096)           \
    X(MEM_LINK_LIST, 19, "link_list", 0)                               \
    X(MEM_DLINK_NODE, 20, "dlink_node", 0)                             \
    X(MEM_DREAD_CTRL, 22, "dread_ctrl", 0)                             \
    X(MEM_DWRITE_Q, 23, "dwrite_q", 0)                                 \
    X(MEM_FQDNCACHE_ENTRY, 24, "fqdncache_entry", 0)                   \
    X(MEM_FWD_SERVER, 25, "FwdServer", 0)                              \
    X(MEM_HELPER_REQUEST, 26, "helper_request", 0)                     \
    X(MEM_HELPER_STATEFUL_REQUEST, 27, "helper_stateful_request", 0)   \
    X(MEM_HTTP_HDR_CC, 28, "HttpHdrCc", 0)                             \
    X(MEM_HTTP_HDR_CONTENT_RANGE, 29, "HttpHdrContRange", 0)           \
    X(MEM_HTTP_HDR_ENTRY, 30, "HttpHeaderEntry", 0)                    \
    X(MEM_HTTP_HDR_RANGE, 31, "HttpHdrRange", 0)                       \
    X(MEM_HTTP_HDR_RANGE_SPEC, 32, "HttpHdrRangeSpec", 0)              \
    X(MEM_HTTP_REPLY, 33, "HttpReply", 0)                              \
    X(MEM_INTLIST, 34, "intlist", 0)                                   \
    X(MEM_IPCACHE_ENTRY, 35, "ipcache_entry", 0)                       \
    X(MEM_MD5_DIGEST, 36, "MD5 digest", 16)                            \
    X(MEM_MEMOBJECT, 37, "MemObject", 0)                               \
    X(MEM_MEM_NODE, 38, "mem_node", 0)                                 \
    X(MEM_NETDBENTRY, 39, "netdbEntry", 0)                             \
    X(MEM_NET_DB_NAME, 40, "net_db_name", 0)                           \
    X(MEM_RELIST, 41, "relist", 0)                                     \
    X(MEM_REQUEST_T, 42, "request_t", 0)                               \
    X(MEM_STOREENTRY, 43, "StoreEntry", 0)                             \
    X(MEM_WORDLIST, 44, "wordlist", 0)                                 \
    X(MEM_IDNS_QUERY, 45, "idns_query", 0)                             \
    X(MEM_EVENT, 46, "event", 0)                                       \
    X(MEM_SWAP_TLV, 47, "storeSwapTLV", 0)                             \
    X(MEM_SWAP_LOG_DATA, 48, "storeSwapLogData", 0)                    \
    X(MEM_CLIENT_REQ_BUF, 49, "clientRequestBuffer", 4096)

enum mem_type {
    MEM_NONE = 0,
#define MEM_TYPE_ENUM(NAME, NUM, LABEL, SIZE) NAME = NUM,
    MEM_TYPE_TABLE(MEM_TYPE_ENUM)
#undef MEM_TYPE_ENUM
    MEM_MAX = 50
};

#define CLIENT_SOCK_SZ 4096

extern MemPool *MemPools[MEM_MAX];

// String buffer size classes: "Short Strings" 36, "Medium Strings" 128, "Long Strings" 512.
#define mem_str_pool_count 3
struct StrPoolAttr {
    const char *name;
    size_t obj_size;
};
extern const StrPoolAttr StrPoolsAttrs[mem_str_pool_count];
extern MemPool *StrPools[mem_str_pool_count];
extern MemMeter StrCountMeter;   // string buffers handed out
extern MemMeter StrVolumeMeter;  // their bytes

void memInit(void);
// Every type 1..49 but 21 must have a pool; each missing one is reported.
void memCheckInit(void);
// Applies memory_pools and memory_pools_limit after a configuration parse.
void memConfigure(void);
// The body of memConfigure: pools on or off and the limit in bytes (0 = 2 GB).
void memConfigureLimit(int pools_on, long long limit);
void memClean(void);
long long memTotalAllocated(void);

// Registers the pool of a type: memPoolCreate under the type's slot.
void memRegisterType(mem_type type, const char *label, size_t size);
// Registers a type with its table label, once; a later call with the same
// size does nothing (module re-initialisation).
void memDataInit(mem_type type, size_t size);
const char *memTypeLabel(mem_type type);

// Objects are always zero-filled.
// A type without a pool is a fatal misuse (it says which type).
[[noreturn]] void memTypeWithoutPool(mem_type type);
// Inline: every record of every request comes through here.
inline MemPool *memTypePool(mem_type type)
{
    MemPool *pool = type > MEM_NONE && type < MEM_MAX ? MemPools[type] : nullptr;
    if (!pool)
        memTypeWithoutPool(type);
    return pool;
}
inline void *memAllocByType(mem_type type) { return memPoolAlloc(memTypePool(type)); }
inline void memFreeByType(void *obj, mem_type type) { memPoolFree(memTypePool(type), obj); }
inline void memFreeManyByType(void *const *objs, int n, mem_type type) { memPoolFreeMany(memTypePool(type), objs, n); }
int memInUse(mem_type type);

// A buffer of at least net_size bytes; *gross_size gets its real size.
void *memAllocStringBuf(size_t net_size, size_t *gross_size);
void memFreeStringBuf(size_t size, void *buf);

// Free functions of the pooled buffers (MemBuf storage and module buffers).
void memFreeBuf2K(void *buf);
void memFreeBuf4K(void *buf);
void memFreeBuf8K(void *buf);
void memFreeBuf16K(void *buf);
void memFreeBuf32K(void *buf);
void memFreeBuf64K(void *buf);

// The "mem" page ("Memory Utilization").
void memReport(Packer *p);
