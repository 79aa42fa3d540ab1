// The swap meta header at the start of every swap file: magic 0x03, the
// header length as a little-endian int32, type-length-value records and the
// end byte 0x09. It names the object so that the index can be rebuilt from
// the files alone and a read can tell that a file belongs to its entry.
#pragma once

#include <cstdint>

struct StoreEntry;

#define STORE_META_OK 0x03
#define STORE_META_END 0x09
// Bytes of the magic and the length field.
#define STORE_META_PREFIX 5

// Record types.
#define STORE_META_VOID 0
#define STORE_META_KEY_MD5 3
#define STORE_META_URL 4
#define STORE_META_STD 5
#define STORE_META_VARY_HEADERS 8
// The highest type a reader accepts.
#define STORE_META_TYPE_MAX 19
// The longest value a reader accepts.
#define STORE_META_VALUE_MAX 65536

// The standard data record: 24 bytes, little-endian.
#define STORE_HDR_METASIZE 24

struct StoreMetaStd {
    int32_t timestamp;
    int32_t lastref;
    int32_t expires;
    int32_t lastmod;
    uint32_t swap_file_sz;
    uint16_t refcount;
    uint16_t flags;
};

struct tlv {
    int type;
    int length;
    void *value;  // owned copy of length bytes
    tlv *next;
};

// The header of an entry being swapped out: key, standard data, URL and,
// when the object has them, its vary headers.
tlv *storeSwapMetaBuild(const StoreEntry *e);
// A new buffer (xmalloc) holding the serialised header; *length gets H.
char *storeSwapMetaSerialize(const tlv *list, int *length);
// The records of buf[0, buflen), or null. Never reads past buflen nor past
// the header's own length; *hdr_len is H whenever the magic byte is right
// and H > 5, also when no record could be read.
tlv *storeSwapMetaUnpack(const char *buf, int buflen, int *hdr_len);
// H when buf starts a header (right magic byte, H > 5), else 0.
int storeSwapMetaHeaderLength(const char *buf, int buflen);
// The records as unpacking reads them (same limits, same messages), each
// handed to visit where it lies; a 0 from visit stops the walk. Gives the
// records visited, or -1 (and *hdr_len untouched) when buf starts no header.
typedef int STMETAVISIT(int type, const void *value, int length, void *data);
int storeSwapMetaWalk(const char *buf, int buflen, int *hdr_len, STMETAVISIT *visit, void *data);
void storeSwapTlvFree(tlv *list);

// The standard data in its 24-byte little-endian form, and back.
void storeSwapMetaStdPack(const StoreMetaStd *std, unsigned char out[STORE_HDR_METASIZE]);
void storeSwapMetaStdUnpack(const void *value, StoreMetaStd *std);
// Little-endian 32-bit fields of disk records.
void storeLE32Put(unsigned char *p, uint32_t v);
uint32_t storeLE32Get(const unsigned char *p);
