// Rebuilding the index at start-up: each directory reads its swap log or
// scans its swap files, a little per event; when all are done, a
// validation pass counts every entry's size and ends the rebuild.
#pragma once

#include <cstddef>

struct StoreEntry;

// The counts of one directory's rebuild, and their sums.
struct store_rebuild_data {
    int objcount;     // objects loaded
    int expcount;     // objects expired
    int scancount;    // entries scanned
    int clashcount;   // swapfile clashes avoided
    int dupcount;     // duplicate URLs purged
    int cancelcount;  // objects cancelled
    int invalid;      // invalid entries
    int badflags;     // entries with invalid flags
    int bad_log_op;   // bad log operations
    int zero_object_sz;
};

// The sums over the directories done so far.
extern store_rebuild_data store_rebuild_counts;

void storeRebuildBegin(void);
void storeRebuildReportProgress(int index, int total, int done);
void storeRebuildDirDone(const store_rebuild_data *dc);
// The validation event.
void storeCleanup(void *unused);
