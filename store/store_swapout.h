// Swap-out: an object that may be kept is written to a swap file while it
// arrives, a page at a time, and its memory copy is trimmed behind it.
#pragma once

struct StoreEntry;
struct store_client;

void storeSwapOut(StoreEntry *e);
void storeSwapOutFileClose(StoreEntry *e);
int storeSwapOutAble(const StoreEntry *e);
// Object bytes (not the meta header) already written to the swap file.
int storeSwapOutObjectBytesOnDisk(const StoreEntry *e);

// Swap-in: a disk client opens the entry's swap file.
void storeSwapInStart(store_client *sc);
