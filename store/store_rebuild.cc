/*
 * Gathers the results of rebuilding the store index, then validates the loaded entries.
 * storeRebuildBegin resets the shared static state; directories then report progress by index and,
 * when finished, have their counts added into store_rebuild_counts. The last one logs the sums and
 * queues storeCleanup, which walks the store table in slices, one event at a time.
 * store_dirs_rebuilding ties the phases together: it must stand at 1 during validation, whose end
 * drops it to 0.
 */
#include "store/store_rebuild.h"

#include "config/cache_cf.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/globals.h"
#include "core/hash.h"
#include "core/tools.h"
#include "core/util.h"
#include "store/store.h"
#include "store/store_dir.h"

#include <sys/time.h>

store_rebuild_data store_rebuild_counts;

namespace {
struct RebuildProgress {
    int total;
    int done;
};
}  // namespace

static RebuildProgress *rebuild_progress = nullptr;
static int rebuild_progress_count = 0;
static struct timeval rebuild_start;
static time_t last_report = 0;

// Kept between events, so that storeCleanup resumes at the bucket after the last one it finished.
static struct {
    unsigned int bucket;
    int validated;
    int errors;
} cleanup;

void storeRebuildBegin(void)
{
    store_rebuild_counts = store_rebuild_data{};
    gettimeofday(&rebuild_start, nullptr);
    last_report = velko_curtime.load();
    xfree(rebuild_progress);
    rebuild_progress_count = Config.cacheSwap.n_configured;
    rebuild_progress = (RebuildProgress *)xcalloc((size_t)(rebuild_progress_count ? rebuild_progress_count : 1),
                                                  sizeof(RebuildProgress));
    cleanup.bucket = 0;
    cleanup.validated = 0;
    cleanup.errors = 0;
    // Without directories nothing is rebuilt and nothing needs checking.
    if (Config.cacheSwap.n_configured == 0) {
        xfree(rebuild_progress);
        rebuild_progress = nullptr;
        store_dirs_rebuilding = 0;
    }
}

// Overall progress is the sum of done over the sum of total, so large directories weigh more: 30
// of 100 and 50 of 300 give 80 of 400, or 20.0%. A directory that has not reported yet adds
// nothing to either sum, so the figure can fall when it first does.
void storeRebuildReportProgress(int index, int total, int done)
{
    if (index < 0 || index >= rebuild_progress_count || !rebuild_progress)
        return;
    rebuild_progress[index].total = total;
    rebuild_progress[index].done = done;
    const time_t now = velko_curtime.load();
    // At most one line every 15 seconds for all directories together; the figures are stored even
    // when no line is due.
    if (now - last_report < 15)
        return;
    last_report = now;
    double d = 0, t = 0;
    for (int i = 0; i < rebuild_progress_count; i++) {
        d += rebuild_progress[i].done;
        t += rebuild_progress[i].total;
    }
    debug(20, 1)("Store rebuilding is %4.1f%% complete\n", t > 0 ? 100.0 * d / t : 0.0);
}

void storeRebuildDirDone(const store_rebuild_data *dc)
{
    store_rebuild_data &c = store_rebuild_counts;
    c.objcount += dc->objcount;
    c.expcount += dc->expcount;
    c.scancount += dc->scancount;
    c.clashcount += dc->clashcount;
    c.dupcount += dc->dupcount;
    c.cancelcount += dc->cancelcount;
    c.invalid += dc->invalid;
    c.badflags += dc->badflags;
    c.bad_log_op += dc->bad_log_op;
    c.zero_object_sz += dc->zero_object_sz;
    // Other directories are still at work.
    if (store_dirs_rebuilding > 1)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    // A zero or backward clock difference becomes one second, which keeps the rate's division
    // valid.
    double dt = timevalDiffSeconds(&rebuild_start, &now);
    if (dt <= 0.0)
        dt = 1.0;
    debug(20, 1)("Finished rebuilding storage from disk.\n");
    debug(20, 1)("  %7d Entries scanned\n", c.scancount);
    debug(20, 1)("  %7d Invalid entries.\n", c.invalid);
    debug(20, 1)("  %7d With invalid flags.\n", c.badflags);
    debug(20, 1)("  %7d Objects loaded.\n", c.objcount);
    debug(20, 1)("  %7d Objects expired.\n", c.expcount);
    debug(20, 1)("  %7d Objects cancelled.\n", c.cancelcount);
    debug(20, 1)("  %7d Duplicate URLs purged.\n", c.dupcount);
    debug(20, 1)("  %7d Swapfile clashes avoided.\n", c.clashcount);
    debug(20, 1)("  Took %3.1f seconds (%6.1f objects/sec).\n", dt, (double)c.objcount / dt);
    debug(20, 1)("Beginning Validation Procedure\n");
    eventAdd("storeCleanup", storeCleanup, nullptr, 0.0, 1);
    // With the array gone, a late progress report returns at its null check.
    xfree(rebuild_progress);
    rebuild_progress = nullptr;
}

void storeCleanup(void *unused)
{
    (void)unused;
    int validated_now = 0;
    while (cleanup.bucket < store_table->size) {
        for (HashLink *link = hash_bucket_get(store_table, cleanup.bucket); link; link = link->next) {
            StoreEntry *e = (StoreEntry *)link;
            if (EBIT_TEST(e->flags, ENTRY_VALIDATED))
                continue;
            // Entries with no file (a deferred release) are known already.
            if (e->swap_filen < 0)
                continue;
            CacheDir *dir = storeDirAt(e->swap_dirn);
            if (swap_double_check && dir->dblcheck && dir->dblcheck(dir, e) != 0)
                cleanup.errors++;
            // A failed double check only adds to the errors; the entry is still marked and its
            // size still counted.
            EBIT_SET(e->flags, ENTRY_VALIDATED);
            storeDirAdjustSwapSize(dir, e->swap_file_sz, 1);
            if ((++cleanup.validated & 0x3FFFF) == 0)
                debug(20, 1)("  %7d Entries Validated so far.\n", cleanup.validated);
            validated_now++;
        }
        cleanup.bucket++;
        // Tested only between buckets, so a slice can pass 500: 499 after one bucket and 3 in the
        // next make 502 before the rest is queued as a new event.
        if (validated_now >= 500) {
            eventAdd("storeCleanup", storeCleanup, nullptr, 0.0, 1);
            return;
        }
    }
    const int level = cleanup.errors ? 0 : 1;
    debug(20, level)("  Completed Validation Procedure\n");
    debug(20, level)("  Validated %d Entries\n", cleanup.validated);
    debug(20, level)("  store_swap_size = %dk\n", (int)store_swap_size);
    if (cleanup.errors) {
        // Damaged files are the disk's doing: reported, never a reason to stop.
        debug(20, 0)("  store_errors = %d\n", cleanup.errors);
    }
    store_dirs_rebuilding--;
    velko_assert(0 == store_dirs_rebuilding);
}
