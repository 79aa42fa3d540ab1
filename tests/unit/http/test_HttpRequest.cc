/*
 * Checks a request object through its life: allocation defaults, link counting, header blocks
 * parsed and packed back, the filter for fields listed in Connection, and the body reader
 * protocol. The plain tests mostly get a request from newRequest, which already holds one link,
 * and end with requestRelease. The body tests share a fixture that attaches a reader and its
 * callback data to such a request. Reader and callback are plain functions, so they report through
 * file-level counters that SetUp resets before each test.
 */
#include "http/HttpRequest.h"

#include "core/cbdata.h"
#include "core/globals.h"
#include "http_test_env.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The request comes back with one link that belongs to the caller, who drops it with
// requestRelease.
request_t *newRequest(const char *path = "/index.html")
{
    return requestRetain(requestAllocate(METHOD_GET, PROTO_HTTP, path));
}

TEST(HttpRequest, DefaultsPackingAndPrefixLength)
{
    request_t *req = newRequest();
    EXPECT_EQ(req->link_count, 1);
    EXPECT_EQ(req->max_forwards, -1);
    EXPECT_EQ(req->lastmod, -1);
    EXPECT_EQ(req->imslen, -1);
    EXPECT_EQ(req->content_length, -1);
    EXPECT_EQ(req->client_addr.s_addr, no_addr.s_addr);
    EXPECT_EQ(req->my_addr.s_addr, no_addr.s_addr);
    EXPECT_EQ(req->header.owner, hoRequest);
    EXPECT_EQ(sizeof(req->host), (size_t)VELKO_HOSTNAME_LEN + 1);

    const std::string block = "Host: example\r\nAccept: */*\r\n\r\n";
    ASSERT_EQ(requestParseHeaderBlock(req, block.data(), block.data() + block.size()), 1);
    const std::string packed = http_test::packWith([req](Packer *p) { requestPackTo(req, p); });
    EXPECT_EQ(packed, "GET /index.html HTTP/1.0\r\nHost: example\r\nAccept: */*\r\n\r\n");
    // The prefix length has to agree with the bytes really packed: request line, fields and the
    // closing blank line.
    EXPECT_EQ(requestPrefixLength(req), (int)packed.size());
    requestRelease(req);

    // With a null path nothing is packed between the two blanks of the request line, hence the
    // double space after CONNECT.
    request_t *bare = requestRetain(requestAllocate(METHOD_CONNECT, PROTO_NONE, nullptr));
    EXPECT_EQ(http_test::packWith([bare](Packer *p) { requestPackTo(bare, p); }), "CONNECT  HTTP/1.0\r\n\r\n");
    requestRelease(bare);
    requestRelease(nullptr);
}

TEST(HttpRequest, LinksAndHeaderBlocks)
{
    request_t *req = newRequest();
    requestRetain(req);
    requestRelease(req);
    EXPECT_EQ(req->link_count, 1);
    struct {
        std::string text;
        int ok;
    } blocks[] = {
        {"Host: a\r\n\r\n", 1},
        {"\r\n", 1},
        {"Host: a\r\n", 0},                // not complete
        {"Host: a\r\nbroken\r\n\r\n", 0},  // does not parse
    };
    for (const auto &b : blocks) {
        // The same request serves each row, so the fields of the row before must go first or they
        // would mix with the new ones.
        httpHeaderRestart(&req->header);
        EXPECT_EQ(requestParseHeaderBlock(req, b.text.data(), b.text.data() + b.text.size()), b.ok) << b.text;
    }
    requestRelease(req);
    request_t *unlinked = requestAllocate(METHOD_GET, PROTO_HTTP, "/");
    // The death test runs the release in a child process. Here the request still has no link, so
    // the retain and release that follow can free it in the regular way.
    EXPECT_DEATH(requestRelease(unlinked), "");
    requestRetain(unlinked);
    requestRelease(unlinked);
}

// A block whose end the reader found parses as the scan for its end would
// have it: same outcome, same fields.
TEST(HttpRequest, AFoundHeaderBlockParsesAsAScannedOne)
{
    const char *blocks[] = {
        "Host: a\r\n\r\n", "Host: a\n\n", "Host: a\n\r\n", "\r\n", "\n",
        "Host: a\r\nX: b\r\n\r\n", "Host: a\r\r\n\r\n", "X: a\r\n b\r\n\r\n", " X: a\r\n\r\n",
        "X: a\rb\r\n\r\n", "broken\r\n\r\n", "X: a\r\n\t\r\n\r\n", "Content-Length: 1, 2\r\n\r\n",
    };
    for (const char *b : blocks) {
        const std::string text = b;
        request_t *found = newRequest();
        request_t *scanned = newRequest();
        const char *end = text.data() + text.size();
        EXPECT_EQ(requestParseFoundHeaderBlock(found, text.data(), end),
                  requestParseHeaderBlock(scanned, text.data(), end)) << text;
        EXPECT_EQ(http_test::packHeader(&found->header), http_test::packHeader(&scanned->header)) << text;
        // Equal packed text is not enough: the length kept in the header must agree too.
        EXPECT_EQ(found->header.len, scanned->header.len) << text;
        requestRelease(found);
        requestRelease(scanned);
    }
}

TEST(HttpRequest, ConnectionListedFieldsAreNotForwarded)
{
    http_test::Header hdr(hoRequest);
    ASSERT_EQ(hdr.parse("Connection: X-Hop, keep-alive\r\nX-Hop: 1\r\nx-hop: 2\r\nX-Keep: 3\r\n"), 1);
    // The joined list is what the filter consults. It names X-Hop, so both X-Hop and x-hop are
    // held back whatever their case, while Connection itself and X-Keep pass.
    String conn = httpHeaderJoinedList(&hdr.h, HDR_CONNECTION);
    HttpHeaderPos pos = HttpHeaderInitPos;
    std::string forwarded;
    while (const HttpHeaderEntry *e = httpHeaderNextEntry(&hdr.h, &pos))
        if (requestEntryForwardable(e, &conn))
            forwarded += std::string(e->name.buf) + ";";
    EXPECT_EQ(forwarded, "Connection;X-Keep;");
    stringFree(&conn);
    pos = HttpHeaderInitPos;
    // Without a list nothing is held back; the entry tried here is the first one, Connection.
    EXPECT_EQ(requestEntryForwardable(httpHeaderNextEntry(&hdr.h, &pos), nullptr), 1);
}

// A body reader whose callback data can be made stale.
int CBDATA_TestReader = 0;
int reader_calls = 0;
ssize_t reader_last_size = 0;
int callback_calls = 0;
ssize_t callback_last_size = 99;

// Answers at once with a made-up size of 7 and leaves the buffer alone. The callback may be null,
// so it is tested before the call.
void testReader(request_t *, char *, ssize_t size, CBCB *cb, void *data)
{
    reader_calls++;
    reader_last_size = size;
    if (cb)
        cb(nullptr, 7, data);
}

void testCallback(char *, ssize_t size, void *)
{
    callback_calls++;
    callback_last_size = size;
}

// There is no TearDown: each test must release req itself and see to the callback data.
struct BodyTest : testing::Test {
    void *data = nullptr;
    request_t *req = nullptr;
    void SetUp() override
    {
        CBDATA_TestReader = cbdataRegisterType(CBDATA_TestReader, "TestReader", sizeof(int), nullptr);
        data = cbdataAllocate(CBDATA_TestReader);
        // This lock stands for the hold the request has on its reader data. It keeps the memory in
        // place after cbdataFree, which is what lets a test make the reader stale.
        cbdataLock(data);
        req = newRequest();
        req->body_reader = testReader;
        req->body_reader_data = data;
        reader_calls = callback_calls = 0;
        // 99 is a size that neither the reader nor the callback is given in these tests, so
        // finding it later means no call was made.
        callback_last_size = reader_last_size = 99;
    }
};

TEST_F(BodyTest, ValidReaderDeliversAndReleaseAborts)
{
    char buf[16];
    requestReadBody(req, buf, sizeof(buf), testCallback, nullptr);
    EXPECT_EQ(reader_calls, 1);
    EXPECT_EQ(reader_last_size, (ssize_t)sizeof(buf));
    EXPECT_EQ(callback_last_size, 7);
    // dropping the last link aborts the pending read first
    requestRelease(req);
    EXPECT_EQ(reader_calls, 2);
    // A size of -1 is how the reader is told of an abort, as opposed to a read with room for 16
    // bytes.
    EXPECT_EQ(reader_last_size, -1);
    cbdataUnlock(data);
    cbdataFree(data);
}

TEST_F(BodyTest, StaleReaderIsDetachedAndReadsAsAnAbort)
{
    char buf[16];
    cbdataFree(data); // still locked by the request: only marked invalid
    requestReadBody(req, buf, sizeof(buf), testCallback, nullptr);
    EXPECT_EQ(reader_calls, 0);
    EXPECT_EQ(callback_calls, 1);
    EXPECT_EQ(callback_last_size, -1) << "a body cut short is never its end";
    EXPECT_EQ(req->body_reader, nullptr);
    EXPECT_EQ(req->body_reader_data, nullptr);
    // nothing left to read: end of body
    requestReadBody(req, buf, sizeof(buf), testCallback, nullptr);
    EXPECT_EQ(callback_calls, 2);
    requestRelease(req);
    // The reader was detached above, so dropping the last link has no one to tell of an abort.
    EXPECT_EQ(reader_calls, 0);
}

TEST_F(BodyTest, StaleReaderOnAbort)
{
    // No read was started here: the abort alone has to notice the stale data, skip the reader and
    // detach it.
    cbdataFree(data);
    requestAbortBody(req);
    EXPECT_EQ(reader_calls, 0);
    EXPECT_EQ(req->body_reader, nullptr);
    requestRelease(req);
}

} // namespace
