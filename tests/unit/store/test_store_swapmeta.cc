// The swap meta header: built byte for byte, read back, and read from
// hostile bytes without ever reading past what it was given.
#include "store/store_swapmeta.h"

#include "core/debug.h"
#include "core/mem.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Built by shifts, so the bytes come out lowest first whatever the host's byte order: 0x01020304
// gives 04 03 02 01.
std::string le32(uint32_t v)
{
    return std::string{(char)(v & 0xFF), (char)((v >> 8) & 0xFF), (char)((v >> 16) & 0xFF), (char)(v >> 24)};
}

// One record is a type byte, a four-byte length and the value, so it takes 5 bytes more than its
// value; the length counts the value alone.
std::string tlvBytes(int type, const std::string &value)
{
    return std::string(1, (char)type) + le32((uint32_t)value.size()) + value;
}

// The length field counts the whole header: the magic byte, the field itself, the records and the
// end byte. Passing h puts a false length there without changing the bytes around it. The
// parameter is 64 bits wide so that 0x80000000 still counts as given rather than as the -1
// default.
std::string header(const std::string &tlvs, int64_t h = -1)
{
    uint32_t len = h >= 0 ? (uint32_t)h : (uint32_t)(5 + tlvs.size() + 1);
    return std::string(1, '\x03') + le32(len) + tlvs + std::string(1, '\x09');
}

// What one unpacking gave, copied out so that the list can be freed. hdr_len starts at -1, so a
// call that leaves it unset can be told from one that stores a length.
struct Unpacked {
    std::vector<int> types;
    int hdr_len = -1;
    bool some = false;
};

// Unpacks from a heap copy of exactly the bytes given, so that a read past
// them is an AddressSanitizer report.
Unpacked unpack(const std::string &bytes)
{
    // Empty input still gets a one-byte allocation, while the size handed to the unpacker stays 0.
    std::unique_ptr<char[]> buf(new char[bytes.size() ? bytes.size() : 1]);
    memcpy(buf.get(), bytes.data(), bytes.size());
    Unpacked u;
    tlv *list = storeSwapMetaUnpack(buf.get(), (int)bytes.size(), &u.hdr_len);
    u.some = list != nullptr;
    for (const tlv *t = list; t; t = t->next)
        u.types.push_back(t->type);
    // The types have been copied by now; nothing may use the list after this.
    storeSwapTlvFree(list);
    return u;
}

class SwapMeta : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        memInit();
        httpHeaderModuleInit();
        httpReplyModuleInit();
    }
    void SetUp() override
    {
        debugResetForTest();
        // The hostile cases raise this to 0 around the unpacking alone, to capture what it logs.
        stderr_debug_level = -1;
    }
};

TEST_F(SwapMeta, HeaderOfANineCharacterUrlIs71BytesAsTheTableLaysItOut)
{
    StoreEntry *e = new_StoreEntry(1, "http://a/", "http://a/");
    cache_key key[MD5_DIGEST_CHARS];
    for (int i = 0; i < MD5_DIGEST_CHARS; i++)
        key[i] = (cache_key)(0xA0 + i);
    e->hash.key = key;
    e->swap_status = SWAPOUT_WRITING;
    // The values differ from byte to byte, so two swapped fields or a wrong byte order would
    // change the expected string.
    e->timestamp = 0x01020304;
    e->lastref = 0x11121314;
    e->expires = -1;
    e->lastmod = 0x21222324;
    e->swap_file_sz = 0;
    e->refcount = 0x0506;
    e->flags = 0x0708;

    tlv *list = storeSwapMetaBuild(e);
    int len = 0;
    char *buf = storeSwapMetaSerialize(list, &len);
    // The list goes before the buffer is looked at, so the serialized bytes must not depend on it.
    storeSwapTlvFree(list);

    // Five 4-byte fields and two 2-byte ones make 24 bytes. The expiry of -1 is stored as
    // 0xFFFFFFFF, and the refcount 0x0506 as 06 05.
    std::string std_data = le32(0x01020304) + le32(0x11121314) + le32(0xFFFFFFFF) + le32(0x21222324) + le32(0) +
                           std::string{'\x06', '\x05', '\x08', '\x07'};
    // The sizes add up as 5 + 21 + 29 + 15 + 1 = 71. The URL's value is 10 bytes because its
    // terminating NUL is stored too.
    std::string expected = header(tlvBytes(3, std::string((const char *)key, 16)) + tlvBytes(5, std_data) +
                                  tlvBytes(4, std::string("http://a/\0", 10)));
    ASSERT_EQ(len, 71);
    ASSERT_EQ(expected.size(), 71u);
    EXPECT_EQ(std::string(buf, (size_t)len), expected);
    EXPECT_EQ(buf[70], '\x09');

    // Read back: the same records, and the standard data decoded.
    int hdr_len = 0;
    tlv *back = storeSwapMetaUnpack(buf, len, &hdr_len);
    EXPECT_EQ(hdr_len, 71);
    std::vector<std::pair<int, std::string>> got;
    for (const tlv *t = back; t; t = t->next)
        got.emplace_back(t->type, std::string((const char *)t->value, (size_t)t->length));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(3, std::string((const char *)key, 16)));
    EXPECT_EQ(got[1], std::make_pair(5, std_data));
    EXPECT_EQ(got[2], std::make_pair(4, std::string("http://a/\0", 10)));
    StoreMetaStd std_back;
    // The second record is the standard data, which is why one step along the list is enough; the
    // size check above ensures that it exists.
    storeSwapMetaStdUnpack(back->next->value, &std_back);
    EXPECT_EQ(std_back.timestamp, 0x01020304);
    EXPECT_EQ(std_back.expires, -1);
    EXPECT_EQ(std_back.refcount, 0x0506);
    EXPECT_EQ(std_back.flags, 0x0708);
    storeSwapTlvFree(back);
    xfree(buf);

    // Vary headers add their own record.
    e->mem_obj->vary_headers = xstrdup("accept-encoding=\"gzip\"");
    list = storeSwapMetaBuild(e);
    buf = storeSwapMetaSerialize(list, &len);
    storeSwapTlvFree(list);
    // The Vary text has 22 characters and is stored with its NUL, hence 23, after 5 bytes of type
    // and length.
    EXPECT_EQ(len, 71 + 5 + 23);
    // The new record starts at offset 70, where the end byte stood before; the end byte moves
    // behind it.
    EXPECT_EQ(std::string(buf + 71 - 1, 5), std::string(1, '\x08') + le32(23));
    xfree(buf);

    // The key is an array on this test's stack, so it is detached before the entry is destroyed.
    e->hash.key = nullptr;
    destroy_StoreEntry(e);
}

TEST_F(SwapMeta, HostileHeadersAreReadOnlyAsFarAsTheyAreWhole)
{
    const std::string key = tlvBytes(3, std::string(16, 'k'));
    const std::string std_rec = tlvBytes(5, std::string(24, 's'));
    const std::string url = tlvBytes(4, std::string("http://x/\0", 10));
    const std::string good = header(key + std_rec + url);
    // The expected lengths are sums of the parts: with type 20 the prefix is 5, the key 21, the
    // bad record 7, the URL 15 and the end byte 1, so 49. Records ahead of a bad one are still
    // returned.
    struct Case {
        const char *what;
        std::string bytes;
        bool some;
        std::vector<int> types;
        int hdr_len;  // -1: left unset
        // A null pointer means that the log is not checked, not that it must be empty.
        const char *logged;
    } cases[] = {
        {"a whole header", good, true, {3, 5, 4}, 71, nullptr},
        {"H = 5 holds nothing", header("", 5), false, {}, -1, nullptr},
        {"H below 5", header("", 2), false, {}, -1, nullptr},
        {"a negative H", header(key, 0x80000000u), false, {}, -1, nullptr},
        {"a wrong magic byte", "\x04" + good.substr(1), false, {}, -1, nullptr},
        {"fewer than five bytes", good.substr(0, 3), false, {}, -1, nullptr},
        {"nothing at all", "", false, {}, -1, nullptr},
        {"type 20 stops the reading", header(key + tlvBytes(20, "xx") + url), true, {3}, 5 + 21 + 7 + 15 + 1,
         "bad type (20)"},
        {"type 0 stops it too", header(tlvBytes(0, "") + key), false, {}, 5 + 5 + 21 + 1, "bad type (0)"},
        {"a length of 65537", header(key + std::string(1, '\x04') + le32(65537) + "x"), true, {3},
         5 + 21 + 6 + 1, "insane length (65537)"},
        {"a negative length", header(std::string(1, '\x04') + le32(0xFFFFFFFFu) + "x"), false, {},
         5 + 6 + 1, "insane length (-1)"},
        {"a length past H", header(key + std::string(1, '\x04') + le32(60000) + "abc"), true, {3},
         5 + 21 + 8 + 1, "overflow!"},
        {"H past the buffer", good.substr(0, 40), true, {3}, 71, "overflow!"},
        {"H far past the buffer", header(key, 0x7FFFFFFF).substr(0, 26), true, {3}, 0x7FFFFFFF, nullptr},
        {"a record whose end byte is cut off", good.substr(0, 70), true, {3, 5, 4}, 71, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        stderr_debug_level = 0;
        Unpacked u = unpack(c.bytes);
        stderr_debug_level = -1;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(u.some, c.some);
        EXPECT_EQ(u.types, c.types);
        // Checked apart from the list, since a header can be accepted and yield no record: with
        // type 0 first the list is empty, yet the length is 32.
        EXPECT_EQ(u.hdr_len, c.hdr_len);
        if (c.logged) {
            EXPECT_NE(err.find(std::string("storeSwapMetaUnpack: ") + c.logged), std::string::npos) << err;
        }
    }
}

// The reader that checks a swap file against its entry walks the records
// where they lie, and stops at the first that does not fit.
TEST_F(SwapMeta, AWalkHandsOverTheRecordsWhereTheyLieUntilToldToStop)
{
    const std::string bytes = header(tlvBytes(3, std::string(16, 'k')) + tlvBytes(5, std::string(24, 's')) +
                                     tlvBytes(4, std::string("http://x/\0", 10)));
    struct Seen {
        const char *base;
        int stop_after;
        std::vector<std::pair<int, std::string>> records;
        std::vector<ptrdiff_t> offsets;
    };
    // A nonzero return asks for the next record. With stop_after 2 the first call returns 1 and
    // the second 0, so the second record is still delivered and counted.
    auto visit = [](int type, const void *value, int length, void *data) -> int {
        Seen *seen = (Seen *)data;
        seen->records.emplace_back(type, std::string((const char *)value, (size_t)length));
        seen->offsets.push_back((const char *)value - seen->base);
        return (int)seen->records.size() < seen->stop_after;
    };
    for (int stop_after : {1, 2, 3, 99}) {
        SCOPED_TRACE(stop_after);
        Seen seen{bytes.data(), stop_after, {}, {}};
        int hdr_len = -1;
        const int n = storeSwapMetaWalk(bytes.data(), (int)bytes.size(), &hdr_len, visit, &seen);
        // The header holds three records, so a limit of 99 ends at 3 as well.
        const int whole = stop_after < 3 ? stop_after : 3;
        EXPECT_EQ(n, whole);
        // The full header length is reported even when the visitor stops early.
        EXPECT_EQ(hdr_len, 71);
        ASSERT_EQ((int)seen.records.size(), whole);
        EXPECT_EQ(seen.records[0], std::make_pair(3, std::string(16, 'k')));
        // The value follows the 5-byte prefix and the record's own 5 bytes of type and length.
        EXPECT_EQ(seen.offsets[0], 10);
        if (whole == 3) {
            EXPECT_EQ(seen.records[2], std::make_pair(4, std::string("http://x/\0", 10)));
            EXPECT_EQ(seen.offsets[2], 5 + 21 + 29 + 5);
        }
    }
    Seen none{bytes.data(), 99, {}, {}};
    int hdr_len = -1;
    // The ten bytes are the wrong magic byte, eight letters and the literal's NUL. A refused
    // header gives -1 and never reaches the visitor.
    EXPECT_EQ(storeSwapMetaWalk("\x04xxxxxxxx", 10, &hdr_len, visit, &none), -1);
    EXPECT_EQ(hdr_len, -1);
    EXPECT_TRUE(none.records.empty());
    EXPECT_EQ(storeSwapMetaHeaderLength(bytes.data(), (int)bytes.size()), 71);
    // Four bytes are one short of the prefix that holds the length; here the failure value is 0,
    // not the walk's -1.
    EXPECT_EQ(storeSwapMetaHeaderLength(bytes.data(), 4), 0);
}

} // namespace
