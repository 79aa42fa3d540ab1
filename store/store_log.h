// The store log: one line for each object released, swapped out, or that
// could not be swapped out.
#pragma once

struct StoreEntry;

#define STORE_LOG_CREATE 0
#define STORE_LOG_SWAPIN 1
#define STORE_LOG_SWAPOUT 2
#define STORE_LOG_RELEASE 3
#define STORE_LOG_SWAPOUTFAIL 4

extern const char *const storeLogTags[];

void storeLogFileOpen(void);
void storeLogFileClose(void);
void storeLogFileRotate(void);
void storeLog(int tag, const StoreEntry *e);
