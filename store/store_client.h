// Store clients: the readers of a store entry. A reader asks for up to N
// bytes at an object offset and is called back once with what is there;
// memory pages serve what they hold, the swap file the rest. When the last
// reader of a pending fetch leaves, the quick-abort rules decide its fate.
#pragma once

#include "config/delay_pools.h"
#include "core/list.h"

#include <sys/types.h>

struct StoreEntry;
struct storeIOState;

// size > 0 bytes delivered, 0 end of object, -1 error.
typedef void STCB(void *data, char *buf, ssize_t size);

#define STORE_MEM_CLIENT 1
#define STORE_DISK_CLIENT 2

struct store_client {
    int type;
    off_t copy_offset;
    off_t seen_offset;
    size_t copy_size;
    char *copy_buf;
    STCB *callback;
    void *callback_data;  // locked while the client exists
    StoreEntry *entry;
    storeIOState *swapin_sio;
    struct {
        unsigned int disk_io_pending : 1;
        unsigned int store_copying : 1;
        unsigned int copy_event_pending : 1;
    } flags;
    DelayId delay_id;  // registered with the delay pools while not 0
    dlink_node node;
};

store_client *storeClientAttach(StoreEntry *e, void *data);
int storeClientType(StoreEntry *e);
void storeClientCopy(store_client *sc, StoreEntry *e, off_t seen_offset, off_t copy_offset,
                     size_t size, char *buf, STCB *callback, void *data);
int storeUnregister(store_client *sc, StoreEntry *e, void *data);
void InvokeHandlers(StoreEntry *e);
int storePendingNClients(const StoreEntry *e);
off_t storeMinMemClientOffset(const StoreEntry *e);
int storeClientHasCallback(const store_client *sc, const StoreEntry *e);
// Quick-abort decision for a pending entry that lost its last reader.
int CheckQuickAbort2(StoreEntry *e);
void storeCheckAbortOnLastClient(StoreEntry *e);

// Pool set-up of the store_client records (idempotent).
void storeClientInitPools(void);
