// Swap-out: an object that may be kept goes to a swap file while it
// arrives, handed over a page at a time, and its memory copy is trimmed
// behind it.
#pragma once

// The pages handed to a swap file reach it in writes of several pages, the
// first one led by the meta header: while the object is pending, a write
// ends only on a SWAPOUT_WRITE_UNIT boundary of the file, and none is longer
// than SWAPOUT_WRITE_MAX (a multiple of the unit). The page cache then holds
// the file in large pieces, which every hit sending the file walks; the
// pages not written yet stay in memory.
#define SWAPOUT_WRITE_UNIT (256 * 1024)
#define SWAPOUT_WRITE_MAX (1024 * 1024)

struct StoreEntry;
struct store_client;

void storeSwapOut(StoreEntry *e);
void storeSwapOutFileClose(StoreEntry *e);
int storeSwapOutAble(const StoreEntry *e);
// Object bytes (not the meta header) already written to the swap file.
int storeSwapOutObjectBytesOnDisk(const StoreEntry *e);

// Swap-in: a disk client opens the entry's swap file.
void storeSwapInStart(store_client *sc);
// The finished swap file of an entry still in memory, opened for a memory
// reader that sends its body from there; 0 when it cannot be. Nothing is
// read from it here, and its close never ends a copy.
int storeSwapInOpenToSend(store_client *sc);
