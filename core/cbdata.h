// Callback data: records with a hidden header holding a validity flag and a
// lock count, so an operation can lock the data, later ask whether it is
// still valid, and only then call back.
#pragma once

#include "core/debug.h"

#include <cstddef>

struct Packer;
typedef void FREE(void *);

// Static types; run-time types follow from CBDATA_FIRST_CUSTOM_TYPE in
// order of first registration (cbdataRegisterType).
#define CBDATA_STATIC_TYPES(X)         \
    X(acl_access, 1)                   \
    X(aclCheck_t, 2)                   \
    X(clientHttpRequest, 3)            \
    X(ConnStateData, 4)                \
    X(ErrorState, 5)                   \
    X(FwdState, 6)                     \
    X(generic_cbdata, 7)               \
    X(helper, 8)                       \
    X(helper_server, 9)                \
    X(statefulhelper, 10)              \
    X(helper_stateful_server, 11)      \
    X(HttpStateData, 12)               \
    X(peer, 13)                        \
    X(ps_state, 14)                    \
    X(RemovalPolicy, 15)               \
    X(RemovalPolicyWalker, 16)         \
    X(RemovalPurgeWalker, 17)          \
    X(store_client, 18)

enum cbdata_type {
    CBDATA_UNKNOWN = 0,
#define CBDATA_TYPE_ENUM(NAME, NUM) CBDATA_##NAME = NUM,
    CBDATA_STATIC_TYPES(CBDATA_TYPE_ENUM)
#undef CBDATA_TYPE_ENUM
    CBDATA_FIRST_CUSTOM_TYPE = 19
};

// One more than the highest type number set up.
extern int cbdata_types;
// Records allocated and not yet released.
extern int cbdataCount;

// Registers the static type names; a static type's pool is created when its
// module, which knows the record's size, calls cbdataSetupType for it.
void cbdataInit(void);
// type 0: set the type up under the next free number; returns the number to
// keep and pass on later calls (a non-zero type is returned unchanged).
int cbdataRegisterType(int type, const char *name, size_t size, FREE *free_func);
// Creates the type's pool unless it already has one.
void cbdataSetupType(int type, const char *name, size_t size, FREE *free_func);
// A zero-filled record of the type, valid and unlocked.
void *cbdataAllocate(int type);
void cbdataFree(void *p);
inline void cbdataLock(const void *p);
inline void cbdataUnlock(const void *p);
// Null counts as valid; otherwise the record must be locked.
inline int cbdataValid(const void *p);
int cbdataLocked(const void *p);

// The "cbdata" page ("Callback Data Registry Contents").
void cbdataDump(Packer *p);

// Module-side registration helper for run-time types:
//   static int CBDATA_FtpStateData;
//   CBDATA_FtpStateData = cbdataRegisterType(CBDATA_FtpStateData, "FtpStateData",
//                                            sizeof(FtpStateData), ftpStateFree);

// Locks, unlocks and validity tests come with every callback of every
// request: they are inline, and only the release leaves the header.

// Hidden header in front of every record.
struct cbdata_hdr {
    int valid;
    int locks;
    int type;
    cbdata_hdr *y;  // points to itself in a live header
};

// Padded so the record behind it keeps the strictest alignment.
inline constexpr size_t CBDATA_HDR_LEN =
    (sizeof(cbdata_hdr) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

inline cbdata_hdr *cbdataHeader(const void *p)
{
    cbdata_hdr *c = (cbdata_hdr *)((char *)const_cast<void *>(p) - CBDATA_HDR_LEN);
    velko_assert(c->y == c);
    return c;
}

// Returns an invalid record that lost its last lock to its pool.
void cbdataUnlockRelease(cbdata_hdr *c, const void *p);

inline void cbdataLock(const void *p)
{
    if (!p)
        return;
    debug(45, 3)("cbdataLock: %p\n", p);
    cbdataHeader(p)->locks++;
}

inline void cbdataUnlock(const void *p)
{
    if (!p)
        return;
    debug(45, 3)("cbdataUnlock: %p\n", p);
    cbdata_hdr *c = cbdataHeader(p);
    velko_assert(c->locks > 0);
    c->locks--;
    if (!c->valid && !c->locks)
        cbdataUnlockRelease(c, p);
}

inline int cbdataValid(const void *p)
{
    if (!p)
        return 1;
    debug(45, 3)("cbdataValid: %p\n", p);
    cbdata_hdr *c = cbdataHeader(p);
    velko_assert(c->locks > 0);
    return c->valid;
}
