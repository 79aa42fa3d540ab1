// Store clients: the readers of a store entry. A reader asks for up to N
// bytes at an object offset and is called back once with what is there;
// memory pages serve what they hold, the swap file the rest. When the last
// reader of a pending fetch leaves, the quick-abort rules decide its fate.
#pragma once

#include "config/delay_pools.h"
#include "core/list.h"

#include <sys/types.h>
#include <sys/uio.h>

struct StoreEntry;
struct storeIOState;

// size > 0 bytes delivered, 0 end of object, -1 error.
typedef void STCB(void *data, char *buf, ssize_t size);

#define STORE_MEM_CLIENT 1
#define STORE_DISK_CLIENT 2

// What a reader that can send bytes where they lie offers with a copy: a
// copy served from the entry's pages then describes their bytes in iov, one
// served from a complete swap file names the file, and only other bytes are
// copied into the reader's buffer.
struct StoreCopyRef {
    struct iovec *iov;  // room for iov_max pieces
    int iov_max;
    size_t max_bytes;  // the most one delivery may describe
    // The reader's buffer may hold the last piece: the bytes of a tail page
    // still filling, copied after the full pages described (the buffer
    // stays the reader's until its next copy).
    int tail_in_buf;
    // set by each delivery
    int where;          // STORE_COPY_IN_BUF (as a plain copy), _IN_PAGES or _IN_FILE
    int iovcnt;         // pieces holding the bytes
    int file_fd;        // descriptor of the file holding them
    off_t file_offset;  // where they begin in that file
};
#define STORE_COPY_IN_BUF 0
#define STORE_COPY_IN_PAGES 1
#define STORE_COPY_IN_FILE 2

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
        unsigned int send_file_tried : 1;  // a memory reader asked for its swap file once
        unsigned int send_file_fetched : 1;  // and had it read back into the page cache once
    } flags;
    DelayId delay_id;  // registered with the delay pools while not 0
    dlink_node node;
    StoreCopyRef *ref;  // the pending copy's offer, or none
};

store_client *storeClientAttach(StoreEntry *e, void *data);
int storeClientType(StoreEntry *e);
void storeClientCopy(store_client *sc, StoreEntry *e, off_t seen_offset, off_t copy_offset,
                     size_t size, char *buf, STCB *callback, void *data);
// storeClientCopy for a reader that takes bytes where they lie (above); the
// callback's count is the bytes delivered, wherever they are. Pieces stay
// valid until the reader's next copy (its copy offset keeps their pages
// held) while it holds the entry locked; a file until it is unregistered.
void storeClientCopyRef(store_client *sc, StoreEntry *e, off_t seen_offset, off_t copy_offset, size_t size,
                        char *buf, StoreCopyRef *ref, STCB *callback, void *data);
// Whether such a copy at offset would have the entry's pages described now.
int storeClientPagesHold(const store_client *sc, const StoreEntry *e, off_t offset);
int storeUnregister(store_client *sc, StoreEntry *e, void *data);
void InvokeHandlers(StoreEntry *e);
int storePendingNClients(const StoreEntry *e);
off_t storeMinMemClientOffset(const StoreEntry *e);
// Whether a memory reader's copy offset is at or before offset: the first
// one found answers, where the minimum walks every reader.
int storeMemClientAtOrBefore(const StoreEntry *e, off_t offset);
int storeClientHasCallback(const store_client *sc, const StoreEntry *e);
// Quick-abort decision for a pending entry that lost its last reader.
int CheckQuickAbort2(StoreEntry *e);
void storeCheckAbortOnLastClient(StoreEntry *e);

// Pool set-up of the store_client records (idempotent).
void storeClientInitPools(void);
