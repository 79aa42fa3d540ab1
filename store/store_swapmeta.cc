/*
 * Turns an entry's metadata into a swap header and reads it back. The header is a marker byte and
 * its total length, then records of a type byte, a four-byte length and a value, then an end byte.
 * For writing, storeSwapMetaBuild makes a tlv list and storeSwapMetaSerialize flattens it. For
 * reading, storeSwapMetaWalk checks each record before passing it to a visitor, which
 * storeSwapMetaUnpack uses to build a list again.
 */
#include "store/store_swapmeta.h"

#include "core/debug.h"
#include "core/mem.h"
#include "core/util.h"
#include "store/store.h"

#include <cstring>

static tlv **storeSwapTLVAdd(int type, const void *value, int length, tlv **tail);

static void storeSwapMetaPoolInit(void)
{
    memDataInit(MEM_SWAP_TLV, sizeof(tlv));
}

// Low byte first whatever the host's order: 0x12345678 is stored as 78 56 34 12.
void storeLE32Put(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

uint32_t storeLE32Get(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void storeLE16Put(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

static uint16_t storeLE16Get(const unsigned char *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

// Five 32-bit fields and two 16-bit ones take 24 bytes at fixed offsets, without padding;
// storeSwapMetaStdUnpack relies on the same offsets.
void storeSwapMetaStdPack(const StoreMetaStd *std, unsigned char out[STORE_HDR_METASIZE])
{
    storeLE32Put(out + 0, (uint32_t)std->timestamp);
    storeLE32Put(out + 4, (uint32_t)std->lastref);
    storeLE32Put(out + 8, (uint32_t)std->expires);
    storeLE32Put(out + 12, (uint32_t)std->lastmod);
    storeLE32Put(out + 16, std->swap_file_sz);
    storeLE16Put(out + 20, std->refcount);
    storeLE16Put(out + 22, std->flags);
}

// The caller must supply at least 24 bytes. Going through int32_t brings back the sign of a time:
// -1 is stored as 0xFFFFFFFF and read as -1.
void storeSwapMetaStdUnpack(const void *value, StoreMetaStd *std)
{
    const unsigned char *p = (const unsigned char *)value;
    std->timestamp = (int32_t)storeLE32Get(p + 0);
    std->lastref = (int32_t)storeLE32Get(p + 4);
    std->expires = (int32_t)storeLE32Get(p + 8);
    std->lastmod = (int32_t)storeLE32Get(p + 12);
    std->swap_file_sz = storeLE32Get(p + 16);
    std->refcount = storeLE16Get(p + 20);
    std->flags = storeLE16Get(p + 22);
}

// Copies the value into a new record and returns the address of its next pointer, so that the
// caller can append without walking the list. An empty value still gets a one-byte buffer.
static tlv **storeSwapTLVAdd(int type, const void *value, int length, tlv **tail)
{
    storeSwapMetaPoolInit();
    tlv *t = (tlv *)memAllocByType(MEM_SWAP_TLV);
    t->type = type;
    t->length = length;
    t->value = xmalloc(length > 0 ? (size_t)length : 1);
    if (length > 0)
        memcpy(t->value, value, (size_t)length);
    *tail = t;
    return &t->next;
}

void storeSwapTlvFree(tlv *n)
{
    while (n) {
        tlv *next = n->next;
        xfree(n->value);
        memFreeByType(n, MEM_SWAP_TLV);
        n = next;
    }
}

tlv *storeSwapMetaBuild(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    velko_assert(mem != nullptr);
    velko_assert(e->swap_status == SWAPOUT_WRITING);
    tlv *list = nullptr;
    tlv **tail = &list;
    tail = storeSwapTLVAdd(STORE_META_KEY_MD5, e->hash.key, MD5_DIGEST_CHARS, tail);
    StoreMetaStd std = {e->timestamp, e->lastref, e->expires, e->lastmod,
                        e->swap_file_sz, e->refcount, e->flags};
    unsigned char packed[STORE_HDR_METASIZE];
    storeSwapMetaStdPack(&std, packed);
    tail = storeSwapTLVAdd(STORE_META_STD, packed, STORE_HDR_METASIZE, tail);
    // The length includes the closing zero byte, so the stored value can be read back as a C
    // string.
    tail = storeSwapTLVAdd(STORE_META_URL, mem->url, (int)strlen(mem->url) + 1, tail);
    if (mem->vary_headers)
        storeSwapTLVAdd(STORE_META_VARY_HEADERS, mem->vary_headers, (int)strlen(mem->vary_headers) + 1, tail);
    return list;
}

// A first pass sizes the buffer, a second fills it. With a 5-byte prefix, one 16-byte value takes
// 5 + 5 + 16 + 1 = 27 bytes, and the header stores that whole sum. The caller owns the buffer.
char *storeSwapMetaSerialize(const tlv *list, int *length)
{
    int buflen = STORE_META_PREFIX + 1;
    for (const tlv *t = list; t; t = t->next)
        buflen += STORE_META_PREFIX + t->length;
    char *buf = (char *)xmalloc((size_t)buflen);
    unsigned char *p = (unsigned char *)buf;
    p[0] = STORE_META_OK;
    storeLE32Put(p + 1, (uint32_t)buflen);
    int j = STORE_META_PREFIX;
    for (const tlv *t = list; t; t = t->next) {
        p[j] = (unsigned char)t->type;
        storeLE32Put(p + j + 1, (uint32_t)t->length);
        j += STORE_META_PREFIX;
        memcpy(p + j, t->value, (size_t)t->length);
        j += t->length;
    }
    p[j] = STORE_META_END;
    velko_assert(j + 1 == buflen);
    *length = buflen;
    return buf;
}

// Only the prefix has to be present, so the result may exceed buflen. 0 means too few bytes, a
// wrong marker or an impossible length.
int storeSwapMetaHeaderLength(const char *buf, int buflen)
{
    const unsigned char *p = (const unsigned char *)buf;
    if (buflen < STORE_META_PREFIX || p[0] != STORE_META_OK)
        return 0;
    const int32_t H = (int32_t)storeLE32Get(p + 1);
    return H > STORE_META_PREFIX ? H : 0;
}

// Returns how many records were visited, including one at which the visitor stopped, or -1 with
// hdr_len untouched if the header is bad. A bad record ends the walk but keeps the count so far.
int storeSwapMetaWalk(const char *buf, int buflen, int *hdr_len, STMETAVISIT *visit, void *data)
{
    const int H = storeSwapMetaHeaderLength(buf, buflen);
    if (H == 0)
        return -1;
    *hdr_len = H;
    const unsigned char *p = (const unsigned char *)buf;
    // What may be read: the header as it says, within the bytes we have.
    const int64_t limit = H < buflen ? H : buflen;
    int n = 0;
    int64_t j = STORE_META_PREFIX;
    // After the last record of a complete header only the end byte is left, too little for another
    // prefix, so it is not taken for a record.
    while (limit - j > STORE_META_PREFIX) {
        int type = p[j];
        int32_t length = (int32_t)storeLE32Get(p + j + 1);
        if (type <= STORE_META_VOID || type > STORE_META_TYPE_MAX) {
            debug(20, 0)("storeSwapMetaUnpack: bad type (%d)!\n", type);
            break;
        }
        if (length < 0 || length > STORE_META_VALUE_MAX) {
            debug(20, 0)("storeSwapMetaUnpack: insane length (%d)!\n", (int)length);
            break;
        }
        // j is 64 bits wide, so this sum cannot overflow. If only 60 bytes of a 100-byte header
        // are at hand, a record crossing byte 60 stops the walk here.
        if (j + STORE_META_PREFIX + length > limit) {
            debug(20, 0)("storeSwapMetaUnpack: overflow!\n");
            debug(20, 0)("\ttype=%d, length=%d, buflen=%d, offset=%d\n", type, (int)length, (int)limit,
                         (int)j);
            break;
        }
        j += STORE_META_PREFIX;
        n++;
        if (!visit(type, p + j, length, data))
            break;
        j += length;
    }
    return n;
}

static int storeSwapMetaAppend(int type, const void *value, int length, void *data)
{
    tlv ***tail = (tlv ***)data;
    *tail = storeSwapTLVAdd(type, value, length, *tail);
    return 1;
}

// Passing the address of tail lets each visit append where the last one ended. The list is null
// for a bad header and holds just the leading records when a later one is bad. The caller frees it
// with storeSwapTlvFree.
tlv *storeSwapMetaUnpack(const char *buf, int buflen, int *hdr_len)
{
    tlv *list = nullptr;
    tlv **tail = &list;
    storeSwapMetaWalk(buf, buflen, hdr_len, storeSwapMetaAppend, &tail);
    return list;
}
