/*
 * The tests parse Content-Range values, pack them again and re-read the output, then take one
 * through a reply header. Records hold an offset and a length rather than a first and last
 * position, with -1 for an unknown part. Each parsed, fetched or duplicated record is deleted by
 * its caller.
 */
#include "http/HttpHdrContRange.h"

#include "http/HttpHeader.h"
#include "http_test_env.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpHdrContRange, ParseAndPackRoundTrips)
{
    struct {
        const char *text;
        int ok;
        int64_t offset, length, elength;
        const char *packed;
    } cases[] = {
        {"bytes 0-99/1000", 1, 0, 100, 1000, "bytes 0-99/1000"},
        {"BYTES 10-10/11", 1, 10, 1, 11, "bytes 10-10/11"},
        {"bytes */1000", 1, -1, -1, 1000, "bytes */1000"},
        {"bytes 0-99/*", 1, 0, 100, -1, "bytes 0-99/*"},
        {"bytes */*", 1, -1, -1, -1, "bytes */*"},
        {"bytes 0-/10", 1, 0, -1, 10, "bytes */10"},
        {"bytes 0-4999999999/5000000000", 1, 0, 5000000000LL, 5000000000LL, "bytes 0-4999999999/5000000000"},
        {"bytes 5-3/10", 0, 0, 0, 0, nullptr},
        {"bytes 0-99", 0, 0, 0, 0, nullptr},
        {"bits 0-1/2", 0, 0, 0, 0, nullptr},
        {"bytes 099/10", 0, 0, 0, 0, nullptr},
        {"bytes 0-1/abc", 0, 0, 0, 0, nullptr},
        {"bytes 0-1/-5", 0, 0, 0, 0, nullptr},
        {"bytes -5-1/10", 0, 0, 0, 0, nullptr},
        {"bytes 0-99999999999999999999/1", 0, 0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        HttpHdrContRange *cr = httpHdrContRangeParse(c.text);
        if (!c.ok) {
            EXPECT_EQ(cr, nullptr);
            continue;
        }
        ASSERT_TRUE(cr);
        EXPECT_EQ(cr->spec.offset, c.offset);
        EXPECT_EQ(cr->spec.length, c.length);
        EXPECT_EQ(cr->elength, c.elength);
        const std::string packed = http_test::packWith([cr](Packer *p) { httpHdrContRangePackTo(cr, p); });
        EXPECT_EQ(packed, c.packed);
        // what we write, we read back
        HttpHdrContRange *again = httpHdrContRangeParse(packed.c_str());
        ASSERT_TRUE(again);
        // Only the total is compared, because the "0-/10" row loses its offset in packing.
        EXPECT_EQ(again->elength, cr->elength);
        httpHdrContRangeDelete(again);
        httpHdrContRangeDelete(cr);
    }
}

TEST(HttpHdrContRange, SetAndHeaderField)
{
    http_test::Header hdr(hoReply);
    // Offset 500 and length 500 end at 500 + 500 - 1 = 999.
    HttpHdrRangeSpec spec = {500, 500};
    httpHeaderAddContentRange(&hdr.h, &spec, 1000);
    HttpHdrContRange *cr = httpHeaderContentRange(&hdr.h);
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->spec.offset, 500);
    EXPECT_EQ(cr->spec.length, 500);
    EXPECT_EQ(cr->elength, 1000);
    HttpHdrContRange *dup = httpHdrContRangeDuplicate(cr);
    EXPECT_EQ(http_test::packHeader(&hdr.h), "Content-Range: bytes 500-999/1000\r\n");
    // Setting a total of -1 ends the process, although parsing "*" produces that value. This runs
    // in a child process, so dup still has to be deleted here.
    EXPECT_DEATH(httpHdrContRangeSet(dup, spec, -1), "");
    httpHdrContRangeDelete(dup);
    httpHdrContRangeDelete(cr);
}

} // namespace
