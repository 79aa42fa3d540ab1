/*
 * Keeps a growable set of small integers as bits in 32-bit words. Allocation just finds a clear
 * bit; the number is taken once it is marked, so two allocations with no marking in between can
 * return the same number. Allocation and marking both double the map when it is too small. Growth
 * replaces the word array, so a pointer into it must not be held across either call.
 */
#include "store/filemap.h"

#include "core/debug.h"
#include "core/util.h"

#include <cstring>

#define BITS_IN_A_WORD 32
#define ALL_ONES 0xFFFFFFFFu

static inline uint32_t fileMapBit(int n)
{
    return 1u << (n & (BITS_IN_A_WORD - 1));
}

fileMap *file_map_create(void)
{
    fileMap *fm = (fileMap *)xcalloc(1, sizeof(fileMap));
    fm->max_n_files = FILEMAP_INITIAL_BITS;
    fm->nwords = fm->max_n_files / BITS_IN_A_WORD;
    debug(8, 3)("file_map_create: creating space for %d files\n", fm->max_n_files);
    debug(8, 5)("--> %d words of %d bytes each\n", fm->nwords, (int)sizeof(*fm->file_map));
    fm->file_map = (uint32_t *)xcalloc((size_t)fm->nwords, sizeof(*fm->file_map));
    return fm;
}

void file_map_grow(fileMap *fm)
{
    int old_sz = fm->nwords * (int)sizeof(*fm->file_map);
    uint32_t *old_map = fm->file_map;
    fm->max_n_files <<= 1;
    // The limit is tested on the doubled size, so a map already at FILEMAP_MAX_BITS fails here.
    velko_assert(fm->max_n_files <= FILEMAP_MAX_BITS);
    fm->nwords = fm->max_n_files / BITS_IN_A_WORD;
    debug(8, 3)("file_map_grow: creating space for %d files\n", fm->max_n_files);
    fm->file_map = (uint32_t *)xcalloc((size_t)fm->nwords, sizeof(*fm->file_map));
    debug(8, 3)("copying %d old bytes\n", old_sz);
    memcpy(fm->file_map, old_map, (size_t)old_sz);
    xfree(old_map);
}

int file_map_is_used(const fileMap *fm, int file_number)
{
    if (file_number < 0 || file_number >= fm->max_n_files)
        return 0;
    return (fm->file_map[file_number / BITS_IN_A_WORD] & fileMapBit(file_number)) != 0;
}

int file_map_mark_used(fileMap *fm, int file_number)
{
    velko_assert(file_number >= 0 && file_number < FILEMAP_MAX_BITS);
    while (file_number >= fm->max_n_files)
        file_map_grow(fm);
    fm->file_map[file_number / BITS_IN_A_WORD] |= fileMapBit(file_number);
    // The bit is not tested first, so the count matches the set bits only if the number was free.
    fm->n_files_in_map++;
    return file_number;
}

void file_map_release(fileMap *fm, int file_number)
{
    if (file_number < 0 || file_number >= fm->max_n_files)
        return;
    fm->file_map[file_number / BITS_IN_A_WORD] &= ~fileMapBit(file_number);
    fm->n_files_in_map--;
}

int file_map_allocate(fileMap *fm, int suggestion)
{
    for (;;) {
        if (suggestion < 0 || suggestion >= fm->max_n_files)
            suggestion = 0;
        if (!file_map_is_used(fm, suggestion))
            return suggestion;
        int word = suggestion / BITS_IN_A_WORD;
        // The scan starts at the first bit of the suggestion's word, not at the suggestion: with
        // 32 and 40 taken, 33 free and 40 suggested, word 1 gives 32 + 1 = 33.
        for (int count = 0; count < fm->nwords; count++) {
            if (fm->file_map[word] != ALL_ONES) {
                uint32_t bits = fm->file_map[word];
                for (int bit = 0; bit < BITS_IN_A_WORD; bit++) {
                    if (!(bits & (1u << bit)))
                        return word * BITS_IN_A_WORD + bit;
                }
            }
            if (++word == fm->nwords)
                word = 0;
        }
        debug(8, 3)("growing from file_map_allocate\n");
        file_map_grow(fm);
        // The old half is full, so the search resumes at the first new bit: growing from 16384 to
        // 32768 bits makes 16384 the next answer.
        suggestion = fm->max_n_files >> 1;
    }
}

void file_map_free(fileMap *fm)
{
    if (!fm)
        return;
    xfree(fm->file_map);
    xfree(fm);
}
