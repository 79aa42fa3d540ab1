// The file-number bitmap of a cache directory: which swap file numbers are
// taken. Bit n is bit (n mod 32) of word n / 32.
#pragma once

#include <cstdint>

#define FILEMAP_INITIAL_BITS (1 << 14)
#define FILEMAP_MAX_BITS (1 << 24)

struct fileMap {
    int max_n_files;  // size in bits
    int n_files_in_map;
    int nwords;
    uint32_t *file_map;
};

fileMap *file_map_create(void);
// Doubles the map; it never grows past FILEMAP_MAX_BITS.
void file_map_grow(fileMap *fm);
// A clear bit, the suggestion first; does not set it.
int file_map_allocate(fileMap *fm, int suggestion);
int file_map_mark_used(fileMap *fm, int file_number);
void file_map_release(fileMap *fm, int file_number);
int file_map_is_used(const fileMap *fm, int file_number);
void file_map_free(fileMap *fm);
