/*
 * Hands out pooled records with a header in front and delays their release until nobody holds a
 * lock. An index by type number gives each type's pool and optional free function; cbdataInit
 * enters the static names, and cbdataSetupType adds the pool before the first cbdataAllocate.
 * cbdataFree marks a record invalid and releases it at once if unlocked, otherwise the last
 * cbdataUnlock does so.
 */
#include "core/cbdata.h"
#include "core/MemPool.h"
#include "core/Packer.h"
#include "core/debug.h"
#include "core/util.h"
#include "http/cache_manager.h"

#include <cstdio>
#include <cstring>

struct CBDataIndex {
    const char *name;
    char *label;  // "cbdata %s (%d)", kept for the pool's life
    MemPool *pool;
    FREE *free_func;
};

static const struct {
    int type;
    const char *name;
} cbdata_static_types[] = {
#define CBDATA_STATIC_ROW(NAME, NUM) {NUM, #NAME},
    CBDATA_STATIC_TYPES(CBDATA_STATIC_ROW)
#undef CBDATA_STATIC_ROW
};

int cbdata_types = 0;
int cbdataCount = 0;
static CBDataIndex *cbdata_index = nullptr;

static void cbdataGrowIndex(int type);
static void cbdataRelease(cbdata_hdr *c, const void *p);

static void cbdataGrowIndex(int type)
{
    if (type < cbdata_types)
        return;
    cbdata_index = (CBDataIndex *)xrealloc(cbdata_index, (size_t)(type + 1) * sizeof(CBDataIndex));
    // New entries must start as zeros: a null name or pool is how the other functions recognise a
    // type not yet set up.
    memset(cbdata_index + cbdata_types, 0, (size_t)(type + 1 - cbdata_types) * sizeof(CBDataIndex));
    cbdata_types = type + 1;
}

void cbdataInit(void)
{
    debug(45, 3)("cbdataInit\n");
    cachemgrRegister("cbdata", "Callback Data Registry Contents", cachemgrPackerPage<cbdataDump>, 0, 1);
    for (const auto &row : cbdata_static_types) {
        cbdataGrowIndex(row.type);
        cbdata_index[row.type].name = row.name;
    }
}

void cbdataSetupType(int type, const char *name, size_t size, FREE *free_func)
{
    // callers set their type up before each use; after the first it stands
    if (type > 0 && type < cbdata_types && cbdata_index[type].pool)
        return;
    velko_assert(type > 0 && name && size);
    cbdataGrowIndex(type);
    // Taken only after the growth, which may move the index.
    CBDataIndex *t = &cbdata_index[type];
    // a static number belongs to one record type only
    velko_assert(!t->name || !strcmp(t->name, name));
    t->name = name;
    // The fixed text and the NUL take 11 of the 20 extra bytes, leaving 9 for the number.
    const size_t label_len = strlen(name) + 20;
    t->label = (char *)xmalloc(label_len);
    snprintf(t->label, label_len, "cbdata %s (%d)", name, type);
    t->pool = memPoolCreate(t->label, size + CBDATA_HDR_LEN);
    t->free_func = free_func;
}

int cbdataRegisterType(int type, const char *name, size_t size, FREE *free_func)
{
    if (type)
        return type;
    // run-time numbers follow the static ones
    velko_assert(cbdata_types >= CBDATA_FIRST_CUSTOM_TYPE);
    // cbdataInit must have run: it leaves cbdata_types at 19, which becomes the first run-time
    // number.
    type = cbdata_types;
    cbdataSetupType(type, name, size, free_func);
    return type;
}

void *cbdataAllocate(int type)
{
    velko_assert(type > 0 && type < cbdata_types);
    MemPool *pool = cbdata_index[type].pool;
    if (!pool) {
        debug(45, 0)("cbdataAllocate: type %d (%s) was never set up\n", type,
                     cbdata_index[type].name ? cbdata_index[type].name : "(NULL)");
    }
    velko_assert(pool);
    cbdata_hdr *c = (cbdata_hdr *)memPoolAlloc(pool);
    c->valid = 1;
    c->locks = 0;
    c->type = type;
    // cbdataHeader asserts this self-pointer whenever it steps back from a record to its header.
    c->y = c;
    cbdataCount++;
    return (char *)c + CBDATA_HDR_LEN;
}

// The record's memory returns to its type's pool.
static void cbdataRelease(cbdata_hdr *c, const void *p)
{
    cbdataCount--;
    debug(45, 3)("cbdataFree: Freeing %p\n", p);
    CBDataIndex *t = &cbdata_index[c->type];
    // Runs before the memory goes back, so it can still read the record. It gets the record, while
    // the pool gets the header, the address memPoolAlloc returned.
    if (t->free_func)
        t->free_func(const_cast<void *>(p));
    memPoolFree(t->pool, c);
}

void cbdataFree(void *p)
{
    debug(45, 3)("cbdataFree: %p\n", p);
    velko_assert(p);
    cbdata_hdr *c = cbdataHeader(p);
    // Cleared even when locks remain, so holders see cbdataValid turn 0. With 2 locks the record
    // survives this call and the first unlock; the second releases it.
    c->valid = 0;
    if (c->locks) {
        debug(45, 3)("cbdataFree: %p has %d locks, not freeing\n", p, c->locks);
        return;
    }
    cbdataRelease(c, p);
}

void cbdataUnlockRelease(cbdata_hdr *c, const void *p)
{
    debug(45, 3)("cbdataUnlock: Freeing %p\n", p);
    cbdataRelease(c, p);
}

int cbdataLocked(const void *p)
{
    velko_assert(p);
    cbdata_hdr *c = cbdataHeader(p);
    debug(45, 3)("cbdataLocked: %p = %d\n", p, c->locks);
    return c->locks;
}

void cbdataDump(Packer *p)
{
    // The count includes records already freed but still locked, since it drops only in
    // cbdataRelease.
    packerFormat(p, "%d cbdata entries\n", cbdataCount);
    packerFormat(p, "see also memory pools section\n");
}
