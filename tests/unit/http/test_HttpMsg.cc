/*
 * Tests two decisions about a message: where its header block ends and whether its connection may
 * stay open. The first works on raw bytes through a cursor, the second on a parsed header. Both
 * run through tables of inputs with the expected answers.
 */
#include "http/HttpMsg.h"

#include "http/HttpHeader.h"
#include "http_test_env.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpMsg, IsolateHeaders)
{
    // The block keeps the line end of its last field but not the empty line, while the cursor
    // moves past both: in the first case the block is 12 bytes and 14 are consumed.
    struct {
        std::string text;
        int found;
        std::string block;
        size_t consumed;
    } cases[] = {
        {"A: 1\r\nB: 2\r\n\r\nbody", 1, "A: 1\r\nB: 2\r\n", 14},
        {"A: 1\n\nbody", 1, "A: 1\n", 6},
        {"\r\nbody", 1, "", 2},   // no fields
        {"\nbody", 1, "", 1},
        {"\r\r\nbody", 1, "", 3}, // CRs up to the first LF
        {"A: 1\r\nB: 2\r\n", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const auto &c : cases) {
        const char *cursor = c.text.data();
        const char *end = c.text.data() + c.text.size();
        const char *bs = nullptr, *be = nullptr;
        ASSERT_EQ(httpMsgIsolateHeaders(&cursor, end, &bs, &be), c.found) << c.text;
        if (!c.found) {
            // Without an empty line the cursor stays put, so the caller can try again with more
            // bytes.
            EXPECT_EQ(cursor, c.text.data());
            continue;
        }
        EXPECT_EQ(std::string(bs, (size_t)(be - bs)), c.block) << c.text;
        EXPECT_EQ((size_t)(cursor - c.text.data()), c.consumed) << c.text;
    }
}

TEST(HttpMsg, Persistence)
{
    // Proxy-Connection wins over Connection when both are present. An agent beginning with
    // "Mozilla/3." or "Netscape/3.", in any letter case, is refused persistence unless a Via field
    // is there; "Mozilla/3" without the dot is not refused.
    struct {
        const char *fields;
        int persistent;
    } cases[] = {
        {"Connection: keep-alive\r\n", 1},
        {"Connection: Keep-Alive, TE\r\n", 1},
        {"Connection: close\r\n", 0},
        {"", 0},
        {"Proxy-Connection: close\r\nConnection: keep-alive\r\n", 0},
        {"Proxy-Connection: keep-alive\r\nConnection: close\r\n", 1},
        {"Connection: keep-alive\r\nUser-Agent: Mozilla/3.01 (X11)\r\n", 0},
        {"Connection: keep-alive\r\nUser-Agent: mOZILLA/3.0\r\n", 0},
        {"Connection: keep-alive\r\nUser-Agent: Netscape/3.x\r\n", 0},
        {"Connection: keep-alive\r\nUser-Agent: Mozilla/3.01\r\nVia: 1.0 other\r\n", 1},
        {"Connection: keep-alive\r\nUser-Agent: Mozilla/4.0\r\n", 1},
        {"Connection: keep-alive\r\nUser-Agent: nETSCAPE/3.0\r\n", 0},
        {"Connection: keep-alive\r\nUser-Agent: Netscape/4\r\n", 1},
        {"Connection: keep-alive\r\nUser-Agent: Mozilla/3\r\n", 1},
        {"Connection: keep-alive\r\nUser-Agent: -Mozilla/3.0\r\n", 1},
        {"Connection: keep-alive\r\nUser-Agent: \r\n", 1},
        {"Connection:  keep-alive \r\n", 1},
        {"Connection: keep-alive2\r\n", 0},
        {"Connection: keep-aliv\r\n", 0},
        {"Connection: \"keep-alive\"\r\n", 0},
    };
    for (const auto &c : cases) {
        http_test::Header hdr(hoRequest);
        ASSERT_EQ(hdr.parse(c.fields), 1);
        EXPECT_EQ(httpMsgIsPersistent(&hdr.h), c.persistent) << c.fields;
    }
}

} // namespace
