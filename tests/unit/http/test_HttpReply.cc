/*
 * Tests the life of a reply: parsing it in pieces or whole, deriving expiry and body length,
 * refreshing it from a 304, building and packing it, and reusing an earlier parse. A kept parse
 * remembers the bytes it came from, so a later reader of the same bytes can be given a copy or
 * told that the reply already matches. That holds only while neither the reply nor the parser's
 * setting has changed, and much of the second half checks when it ends. Expiry can depend on the
 * global clock, so the fixture sets that clock before each test.
 */
#include "http/HttpReply.h"

#include "config/cache_cf.h"
#include "core/codecs.h"
#include "core/tools.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHdrContRange.h"
#include "http/mime.h"
#include "http_test_env.h"
#include "velko_version.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using http_test::packHeader;

namespace {

// Far from D, so a result shows whether it was reckoned from our clock or from the reply's Date.
const time_t NOW = 1700000000;
const time_t D = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT

// The date text as a value: the codec's buffer is reused by every call.
std::string date(time_t t)
{
    return rfc1123DateString(t);
}

// Owns one reply for the length of a scope. It must not be copied, since both copies would delete
// the same reply.
struct Reply {
    HttpReply *r = httpReplyNew();
    ~Reply() { httpReplyDelete(r); }
    // A nonzero at_end says that no more bytes will come, so the header may end without an empty
    // line.
    int step(const std::string &text, int at_end)
    {
        return httpReplyParseStep(r, text.data(), text.data() + text.size(), at_end);
    }
    int buffer(const std::string &text) { return httpReplyParseBuffer(r, text.data(), text.data() + text.size()); }
};

// Copies the packed bytes by size and then releases the buffer, so the caller has nothing to free.
std::string packReply(const HttpReply *rep)
{
    MemBuf mb = httpReplyPackToMemBuf(rep);
    std::string s(mb.buf, (size_t)mb.size);
    memBufClean(&mb);
    return s;
}

struct ReplyTest : testing::Test {
    // Set before each test, because a test may move the clock.
    void SetUp() override { velko_curtime = NOW; }
};

TEST_F(ReplyTest, SplitParsingStopsAfterTheStatusLine)
{
    const std::string status = "HTTP/1.1 200 Fine\r\n";
    const std::string head = "Content-Length: 4\r\nContent-Type: text/html; charset=x\r\n\r\n";
    const std::string text = status + head + "body";
    // Cuts the reply at each byte, from nothing to the whole text, and gives each cut to a new
    // reply.
    for (size_t cut = 0; cut <= text.size(); cut++) {
        SCOPED_TRACE(cut);
        Reply rep;
        const int result = rep.step(text.substr(0, cut), 0);
        // The status line is 19 bytes and counts as complete once its CR is there, at a cut of 18,
        // before the LF arrives.
        if (cut < status.size() - 1) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(rep.r->pstate, psReadyToParseStartLine);
            EXPECT_EQ(rep.r->hdr_sz, 0);
        } else if (cut < status.size() + head.size()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(rep.r->pstate, psReadyToParseHeaders);
            // Only an upper bound: at a cut of 18 the LF is still to come, so the size need not be
            // the full 19 yet.
            EXPECT_LE(rep.r->hdr_sz, (int)status.size());
        } else {
            ASSERT_EQ(result, 1);
            EXPECT_EQ(rep.r->pstate, psParsed);
            // The size covers the status line, the fields and the empty line, 19 + 57 = 76 bytes,
            // and none of the body.
            EXPECT_EQ(rep.r->hdr_sz, (int)(status.size() + head.size()));
            EXPECT_EQ(rep.r->sline.status, 200);
            EXPECT_EQ(rep.r->sline.version.minor, 1);
            EXPECT_EQ(rep.r->content_length, 4);
            // The media type is stored without its parameters.
            EXPECT_STREQ(rep.r->content_type.buf, "text/html");
        }
    }
    Reply whole;
    EXPECT_EQ(whole.buffer(text), 1);
    EXPECT_EQ(whole.buffer(status + "Content-Length: 4\r\n"), 0);
}

TEST_F(ReplyTest, AtTheEndTheRestIsTheHeader)
{
    const std::string text = "HTTP/1.0 200 OK\r\nServer: s\r\nX-A: b\r\n";
    // The same bytes are given twice, to show that at_end alone decides between waiting for more
    // and a finished parse.
    Reply pending, at_end, bare;
    EXPECT_EQ(pending.step(text, 0), 0);
    ASSERT_EQ(at_end.step(text, 1), 1);
    EXPECT_EQ(packHeader(&at_end.r->header), "Server: s\r\nX-A: b\r\n");
    EXPECT_EQ(at_end.r->hdr_sz, (int)text.size());
    // A status line with nothing after it is a whole reply at the end of input, with no fields.
    ASSERT_EQ(bare.step("HTTP/1.0 204 No Content\r\n", 1), 1);
    EXPECT_EQ(bare.r->header.entries.count, 0);
}

TEST_F(ReplyTest, InvalidRepliesAreMarked600)
{
    // The first two fail in the status line and the others in the fields: a line without a colon,
    // a negative length, and two lengths that disagree.
    const char *cases[] = {
        "ICY 200 OK\r\n\r\n",
        "HTTPS/1.0 200 OK\r\n\r\n",
        "HTTP/1.0 200 OK\r\nbad line\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Length: -4\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
    };
    for (const char *c : cases) {
        Reply rep;
        EXPECT_EQ(rep.step(c, 0), -1) << c;
        EXPECT_EQ(rep.r->sline.status, 600) << c;
        EXPECT_EQ(rep.r->header.entries.count, 0) << c;
        // The state goes back to the start even when the status line had parsed and only a field
        // was bad, and no fields are left behind.
        EXPECT_EQ(rep.r->pstate, psReadyToParseStartLine) << c;
    }
}

TEST_F(ReplyTest, Expiry)
{
    const std::string dated = "Date: " + date(D) + "\r\n";
    const std::string expires = "Expires: " + date(D + 500) + "\r\n";
    // s-maxage is taken before max-age, and max-age before Expires. The ages count from Date, so
    // s-maxage=30 gives D + 30; without a Date they count from our clock. A reply with neither an
    // age nor an Expires gets -1.
    struct {
        std::string fields;
        int vary_ignore_expire;
        time_t expect;
    } cases[] = {
        {dated + "Cache-Control: max-age=60\r\n", 0, D + 60},
        {dated + "Cache-Control: max-age=60, s-maxage=30\r\n", 0, D + 30},
        {dated + "Cache-Control: max-age=60\r\n" + expires, 0, D + 60},
        {"Cache-Control: max-age=60\r\n", 0, NOW}, // no Date: our clock
        {dated + "Cache-Control: no-cache\r\n" + expires, 0, D + 500},
        {dated + expires, 0, D + 500},
        {dated + "Expires: 0\r\n", 0, NOW}, // unparseable means now
        {dated, 0, -1},
        {dated + "Vary: Accept\r\nExpires: " + date(D) + "\r\n", 1, -1},
        {dated + "Vary: Accept\r\nExpires: " + date(D) + "\r\n", 0, D},
        {dated + "Vary: Accept\r\n" + expires, 1, D + 500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fields);
        // Set before the parse, since the expiry is worked out during it. The setting matters for
        // a reply with Vary whose Expires equals its Date: that Expires is ignored and -1 results,
        // while a later Expires still counts.
        Config.vary_ignore_expire = c.vary_ignore_expire;
        Reply rep;
        ASSERT_EQ(rep.buffer("HTTP/1.0 200 OK\r\n" + c.fields + "\r\n"), 1);
        EXPECT_EQ(rep.r->expires, c.expect);
    }
    // Config is global, so the setting is put back for the tests that follow.
    Config.vary_ignore_expire = 0;
}

TEST_F(ReplyTest, BodyLength)
{
    // -1 means the length is not known and 0 that there is no body. HEAD, 1xx, 204 and 304 give 0
    // whatever Content-Length says, and for a 304 even a transfer coding does not change that. A
    // version 0.9 reply gives -1 although it names a length.
    struct {
        const char *text; // NULL: no status line parsed
        method_t method;
        int64_t expect;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", METHOD_GET, 10},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5000000000\r\n\r\n", METHOD_GET, 5000000000LL},
        {"HTTP/1.0 200 OK\r\n\r\n", METHOD_GET, -1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", METHOD_HEAD, 0},
        {"HTTP/1.0 204 No Content\r\nContent-Length: 10\r\n\r\n", METHOD_GET, 0},
        {"HTTP/1.0 304 Not Modified\r\nContent-Length: 10\r\n\r\n", METHOD_GET, 0},
        {"HTTP/1.0 100 Continue\r\nContent-Length: 10\r\n\r\n", METHOD_GET, 0},
        {"HTTP/0.9 200 OK\r\nContent-Length: 10\r\n\r\n", METHOD_GET, -1},
        // no transfer coding is decoded: its end is not the Content-Length's
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n", METHOD_GET, -1},
        {"HTTP/1.0 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", METHOD_GET, 0},
        {nullptr, METHOD_GET, -1},
    };
    for (const auto &c : cases) {
        Reply rep;
        if (c.text) {
            ASSERT_EQ(rep.buffer(c.text), 1) << c.text;
        }
        EXPECT_EQ(httpReplyBodyLength(c.method, rep.r), c.expect) << (c.text ? c.text : "(none)");
    }
}

TEST_F(ReplyTest, UpdateFrom304KeepsEntityFields)
{
    // Date, Expires, ETag, Content-Length, Last-Modified and X-Other differ between the two, so
    // the result shows for each which side it came from.
    Reply cached, fresh;
    ASSERT_EQ(cached.buffer(std::string("HTTP/1.0 200 OK\r\nDate: ") + date(D) +
                            "\r\nExpires: " + date(D + 10) + "\r\nETag: \"a\"\r\nContent-Length: 10\r\n"
                            "Last-Modified: " + date(D - 100) + "\r\nX-Other: x\r\nContent-Type: text/plain\r\n\r\n"),
              1);
    ASSERT_EQ(fresh.buffer(std::string("HTTP/1.0 304 Not Modified\r\nDate: ") + date(D + 1000) +
                           "\r\nExpires: " + date(D + 2000) + "\r\nETag: \"b\"\r\nContent-Length: 0\r\n"
                           "Last-Modified: " + date(D + 900) + "\r\nX-Other: y\r\nCache-Control: max-age=5\r\n\r\n"),
              1);
    // Date, Expires, ETag and Cache-Control come from the 304 and go to the end in its order.
    // Content-Length, Last-Modified and X-Other stay as cached.
    httpReplyUpdateFrom304(cached.r, fresh.r);
    EXPECT_EQ(packHeader(&cached.r->header),
              std::string("Content-Length: 10\r\nLast-Modified: ") + date(D - 100) +
                  "\r\nX-Other: x\r\nContent-Type: text/plain\r\nDate: " + date(D + 1000) +
                  "\r\nExpires: " + date(D + 2000) + "\r\nETag: \"b\"\r\nCache-Control: max-age=5\r\n");
    // The derived values must follow the merged fields. The expiry is the new Date plus the new
    // max-age, D + 1000 + 5, which wins over the new Expires of D + 2000.
    EXPECT_EQ(cached.r->date, D + 1000);
    EXPECT_EQ(cached.r->expires, D + 1005); // max-age now applies
    EXPECT_EQ(cached.r->content_length, 10);
    EXPECT_EQ(cached.r->last_modified, D - 100);
    ASSERT_TRUE(cached.r->cache_control);
    EXPECT_STREQ(cached.r->content_type.buf, "text/plain");
    EXPECT_EQ(cached.r->sline.status, 200);
}

TEST_F(ReplyTest, BuiltRepliesPackAndParseBack)
{
    Reply built;
    http_version_t v = {1, 0};
    // The last two arguments are the modification time and then the expiry. A null reason gives
    // the standard text for the status, here "OK".
    httpReplyFillHeaders(built.r, v, 200, nullptr, "text/html", 123, D - 5, D + 5);
    const std::string packed = packReply(built.r);
    EXPECT_EQ(packed, std::string("HTTP/1.0 200 OK\r\nServer: ") + VELKO_VERSION + "\r\nMime-Version: 1.0\r\nDate: " +
                          date(NOW) + "\r\nContent-Type: text/html\r\nContent-Length: 123\r\nExpires: " +
                          date(D + 5) + "\r\nLast-Modified: " + date(D - 5) + "\r\n\r\n");
    EXPECT_EQ(built.r->date, NOW);
    EXPECT_EQ(built.r->content_length, 123);
    Reply back;
    ASSERT_EQ(back.buffer(packed), 1);
    EXPECT_EQ(back.r->expires, D + 5);
    EXPECT_EQ(back.r->last_modified, D - 5);
    // Packing, parsing and packing again gives the same bytes, so neither direction loses or
    // reorders a field.
    EXPECT_EQ(packReply(back.r), packed);

    // The 304 made from a reply keeps Date, Content-Type, Expires and Last-Modified and leaves out
    // Server, Mime-Version and Content-Length.
    MemBuf text = httpReply304Text(back.r);
    EXPECT_EQ(std::string(text.buf, (size_t)text.size),
              std::string("HTTP/1.0 304 Not Modified\r\nDate: ") + date(NOW) +
                  "\r\nContent-Type: text/html\r\nExpires: " + date(D + 5) + "\r\nLast-Modified: " +
                  date(D - 5) + "\r\n\r\n");
    memBufClean(&text);

    Reply none;
    // A null type, a length of -1, a modification time of 0 and an expiry of -1 each leave their
    // field out. The given reason replaces the standard one.
    httpReplyFillHeaders(none.r, v, 404, "Gone Fishing", nullptr, -1, 0, -1);
    EXPECT_EQ(packReply(none.r), std::string("HTTP/1.0 404 Gone Fishing\r\nServer: ") + VELKO_VERSION +
                                     "\r\nMime-Version: 1.0\r\nDate: " + date(NOW) + "\r\n\r\n");

    Reply moved;
    // A redirect has no body and says so with a Content-Length of 0; it carries no Mime-Version.
    httpReplyRedirect(moved.r, 302, "http://elsewhere/");
    EXPECT_EQ(packReply(moved.r), std::string("HTTP/1.0 302 Moved Temporarily\r\nServer: ") + VELKO_VERSION +
                                      "\r\nDate: " + date(NOW) +
                                      "\r\nContent-Length: 0\r\nLocation: http://elsewhere/\r\n\r\n");
}

TEST_F(ReplyTest, BodiesAndTakeOver)
{
    // Starts with a field of its own, so that the takeover can be seen to replace the old contents
    // and not add to them.
    Reply target;
    ASSERT_EQ(target.buffer("HTTP/1.0 500 Oops\r\nX-Old: 1\r\n\r\n"), 1);
    HttpReply *made = httpReplyNew();
    http_version_t v = {1, 0};
    httpReplyFillHeaders(made, v, 200, nullptr, "text/plain", 5, -1, -1);
    MemBuf mb;
    memBufDefInit(&mb);
    memBufAppend(&mb, "hello", 5);
    // The bytes move into the body and mb is left null, so it is not cleaned here.
    httpBodyAdopt(&made->body, &mb);
    EXPECT_TRUE(memBufIsNull(&mb));
    httpReplyTakeOver(target.r, made); // frees made's record
    const std::string packed = packReply(target.r);
    EXPECT_EQ(packed.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    // The last 9 bytes are the end of the last field, the empty line and the 5 body bytes.
    EXPECT_EQ(packed.substr(packed.size() - 9), "\r\n\r\nhello");
    EXPECT_EQ(packed.find("X-Old"), std::string::npos);
    EXPECT_EQ(target.r->content_length, 5);

    // Recycling empties the reply but leaves the record usable, so it can still be packed here and
    // is deleted later by its owner.
    httpReplyRecycle(target.r);
    EXPECT_EQ(target.r->sline.status, 0);
    EXPECT_EQ(target.r->content_length, -1);
    // The zero status is padded to three columns, hence the three blanks before it.
    EXPECT_EQ(packReply(target.r), "HTTP/0.0   0 Init\r\n\r\n");
}

// Everything a reader can see of a parsed reply, in one text.
std::string replyView(const HttpReply *r)
{
    // The packed text alone would miss values derived in the parse, such as the expiry or the
    // field mask, so these are added. Two replies with equal views agree in all that is listed
    // here.
    std::string v = packReply(r);
    v += "|hdr " + std::to_string(r->hdr_sz) + " ps " + std::to_string(r->pstate) + " len " +
         std::to_string(r->content_length) + " date " + std::to_string(r->date) + " lm " +
         std::to_string(r->last_modified) + " exp " + std::to_string(r->expires) + " ka " +
         std::to_string(r->keep_alive) + " type " + (r->content_type.buf ? r->content_type.buf : "-") +
         " mask " + std::to_string(r->header.mask) + " hlen " + std::to_string(r->header.len) + " n " +
         std::to_string(r->header.entries.count);
    // The optional parts are added only when present, so a reply that lacks one also differs from
    // a reply that has it.
    if (r->cache_control)
        v += " cc " + std::to_string(r->cache_control->mask) + "/" + std::to_string(r->cache_control->max_age) +
             "/" + std::to_string(r->cache_control->s_maxage) + "/" + std::to_string(r->cache_control->max_stale);
    if (r->content_range)
        v += " cr " + std::to_string(r->content_range->spec.offset) + "/" +
             std::to_string(r->content_range->spec.length) + "/" + std::to_string(r->content_range->elength);
    return v;
}

TEST_F(ReplyTest, CopyOfAKeptParseEqualsAParseOfTheSameBytes)
{
    const std::string d = date(D);
    const char *const texts[] = {
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: DATE\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: 1024\r\nLast-Modified: DATE\r\nConnection: keep-alive\r\n"
        "Cache-Control: no-store, no-cache, private\r\nAccept-Ranges: bytes\r\n\r\n",
        // no Date: the expiry comes from our clock at the time of the parse
        "HTTP/1.0 200 OK\r\nCache-Control: max-age=60, s-maxage=30\r\nExpires: junk\r\n\r\n",
        "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-99/1000\r\nContent-Length: 100\r\n"
        "Content-Type: text/html; charset=utf-8\r\n\r\n",
        // repeated, unknown, folded and doubled-length fields
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Thing: one\r\n two\r\n"
        "Content-Length: 5, 5\r\nVary: Accept-Encoding\r\nVary: Cookie\r\nKeep-Alive: timeout=5\r\n\r\n",
        "HTTP/1.0 404 Not Found\r\n\r\n",
        "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nExpires: DATE\r\n\r\n",
    };
    for (const char *t : texts) {
        std::string text = t;
        // Puts a real date in for each DATE. The search minds letter case, so the field name
        // "Date" is left alone, and the loop ends because the date text holds no DATE itself.
        for (size_t at; (at = text.find("DATE")) != std::string::npos;)
            text.replace(at, 4, d);
        SCOPED_TRACE(text);
        Reply kept;
        ASSERT_EQ(httpReplyParseKept(kept.r, text.data(), text.data() + text.size()), 1);
        // A copy may not simply repeat the kept expiry. In the second text it counts from our
        // clock: the kept reply has NOW + 30, but a parse made now gives NOW + 130, and the copy
        // must agree with that.
        velko_curtime = NOW + 100;  // the second reader comes later
        Reply parsed;
        ASSERT_EQ(parsed.buffer(text), 1);
        // The copy is a separate reply that the caller deletes.
        HttpReply *copy = httpReplyCopyOfParse(kept.r, text.data(), text.data() + text.size());
        ASSERT_TRUE(copy);
        EXPECT_EQ(replyView(copy), replyView(parsed.r));
        EXPECT_FALSE(copy->source);  // the copy keeps nothing of its own
        httpReplyDelete(copy);
        // The next text must again be kept at NOW.
        velko_curtime = NOW;
    }
}

TEST_F(ReplyTest, NoCopyOnceTheBytesOrTheReplyDiffer)
{
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: b\r\n\r\n";
    const char *b = text.data();
    const char *e = b + text.size();
    // Asks only whether a copy can be had, and deletes the copy at once.
    auto copyable = [&](HttpReply *r, const std::string &bytes) {
        HttpReply *c = httpReplyCopyOfParse(r, bytes.data(), bytes.data() + bytes.size());
        if (c)
            httpReplyDelete(c);
        return c != nullptr;
    };
    Reply plain;
    ASSERT_EQ(plain.buffer(text), 1);
    EXPECT_FALSE(copyable(plain.r, text)) << "a plain parse keeps no bytes";

    Reply rep;
    ASSERT_EQ(httpReplyParseKept(rep.r, b, e), 1);
    EXPECT_TRUE(copyable(rep.r, text));
    EXPECT_FALSE(copyable(rep.r, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: c\r\n\r\n"));
    // Without the final empty line the bytes are only a prefix of the kept ones, which is not
    // enough.
    EXPECT_FALSE(copyable(rep.r, text.substr(0, text.size() - 2)));

    // The setting can change how the same bytes parse, so a parse made under the other value is
    // not reused. The kept bytes are not dropped, though: with the old value back, the copy works
    // again.
    Config.relaxed_header_parser = !Config.relaxed_header_parser;
    EXPECT_FALSE(copyable(rep.r, text)) << "the parser's setting changed";
    Config.relaxed_header_parser = !Config.relaxed_header_parser;
    EXPECT_TRUE(copyable(rep.r, text));

    // every change to the reply made here lets go of the bytes
    Reply fresh;
    ASSERT_EQ(fresh.buffer("HTTP/1.1 304 Not Modified\r\nX-A: new\r\n\r\n"), 1);
    httpReplyUpdateFrom304(rep.r, fresh.r);
    EXPECT_FALSE(copyable(rep.r, text)) << "refreshed by a 304";

    // Each of these may leave the reply different from a parse of its bytes, so the bytes must go.
    // The last one parses the very same bytes, but a plain parse keeps none.
    const std::function<void(HttpReply *)> changes[] = {
        [](HttpReply *r) { httpReplyCacheValues(r); },
        [](HttpReply *r) { httpReplyRecycle(r); },
        [](HttpReply *r) { httpReplyDropSource(r); },
        [](HttpReply *r) { httpReplyFillHeaders(r, http_version_t{1, 0}, 200, nullptr, nullptr, -1, 0, -1); },
        [](HttpReply *r) { httpReplyRedirect(r, 302, "http://x/"); },
        [&](HttpReply *r) { httpReplyParseBuffer(r, b, e); },
    };
    for (const auto &change : changes) {
        // Each change starts from a newly kept parse, made over whatever state the change before
        // it left in the same reply.
        ASSERT_EQ(httpReplyParseKept(rep.r, b, e), 1);
        change(rep.r);
        EXPECT_FALSE(copyable(rep.r, text));
    }
    // a reply moved into another goes on describing the same bytes
    HttpReply *moved = httpReplyNew();
    ASSERT_EQ(httpReplyParseKept(moved, b, e), 1);
    // The record of moved is taken over and freed, so only rep needs deleting.
    httpReplyTakeOver(rep.r, moved);
    EXPECT_TRUE(copyable(rep.r, text));
    // an unparseable reply keeps nothing
    const std::string bad = "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n";
    // The reply still held good bytes from the takeover; the failed parse must drop those as well
    // and not only keep nothing new.
    EXPECT_EQ(httpReplyParseKept(rep.r, bad.data(), bad.data() + bad.size()), 0);
    EXPECT_FALSE(rep.r->source);
}

// A block whose end the caller found parses as a search for that end would
// parse it, whatever its lines end with.
TEST_F(ReplyTest, AParseOfAKnownBlockEqualsAParseThatSearchesForItsEnd)
{
    const char *const blocks[] = {
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\n",
        "HTTP/1.0 200 OK\nContent-Length: 4\nX-A: b\n\n",
        "HTTP/1.0 200 OK\rContent-Length: 4\r\n\r\n",      // the status line ends with a CR alone
        "HTTP/1.0 200 OK\r\r\nContent-Length: 4\r\n\r\n",  // and with two
        "HTTP/1.0 200 OK\r\nX-A: b\r\r\n\r\n",               // a field line with two
        "HTTP/1.1 200 OK\nX-A: b\r\n\n",
        "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nContent-Length: 4\r\n\r\n",
        "HTTP/1.0 404 Not Found\r\n\r\n",                   // no fields
        "HTTP/1.0 404 Not Found\n\n",
        "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",          // does not parse
        "HTTP/x 200 OK\r\n\r\n",
    };
    // The test switches the global setting and has to put the caller's value back.
    const int setting = Config.relaxed_header_parser;
    for (int relaxed : {0, 1}) {
        Config.relaxed_header_parser = relaxed;
        for (const char *b : blocks) {
            const std::string block = b;
            const std::string stored = block + "body";
            SCOPED_TRACE(block + (relaxed ? ", relaxed" : ""));
            // Guards the table itself: an entry whose end is found anywhere but at its last byte
            // would not be a known block.
            ASSERT_EQ(mimeHeadersEnd(stored.data(), stored.size()), block.size());
            Reply known;
            Reply searched;
            // The last two blocks do not parse, so the result is compared with that of the
            // searching parse and not with 1.
            const int parsed = httpReplyParseKeptBlock(known.r, block.data(), block.data() + block.size());
            ASSERT_EQ(parsed, httpReplyParseKept(searched.r, block.data(), block.data() + block.size()));
            EXPECT_EQ(replyView(known.r), replyView(searched.r));
            // what a miss's client reads: the block and its body
            EXPECT_EQ(httpReplyIsParseOfBlock(known.r, stored.data(), stored.size()), parsed);
            // One byte short of the block is no match, even though all the bytes given agree.
            EXPECT_EQ(httpReplyIsParseOfBlock(known.r, block.data(), block.size() - 1), 0);
        }
    }
    Config.relaxed_header_parser = setting;
}

// A stored object's first bytes: the reply is the parse of the header block
// they begin with, whatever body bytes follow, and of nothing else.
TEST_F(ReplyTest, AKeptParseOfAStoredHeaderBlockMatchesOnlyThatBlock)
{
    const std::string block = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nX-A: b\r\n\r\n";
    // Body bytes have no say in a match, only the header block does. The longer block shares all
    // but the closing empty line, so a comparison that stopped at the last field would wrongly
    // accept it.
    struct Case {
        const char *what;
        std::string bytes;  // what the next reading reads
        bool same;
    } cases[] = {
        {"the block and the body", block + "body-byte", true},
        {"the block alone", block, true},
        {"the block and other body bytes", block + "\r\n\r\nxyz", true},
        {"the block cut short", block.substr(0, block.size() - 1), false},
        {"another field value", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nX-A: c\r\n\r\nbody-byte", false},
        {"a longer block with the same start", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nX-A: b\r\nX-B: c\r\n\r\n", false},
        {"nothing", "", false},
    };
    const std::string first = block + "body-byte";
    // made from a stored object's first bytes; kept from the block alone (as
    // a fetch keeps it); the same, once matched
    const char *const ways[] = {"stored", "kept", "kept, then matched"};
    // Ways are told apart by pointer, not by text, which works because way is read from the ways
    // array itself.
    for (const char *way : ways) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + way);
            Reply r;
            if (way == ways[0]) {
                ASSERT_EQ(httpReplyParseStoredBlock(r.r, first.data(), first.size()), 1);
            } else {
                ASSERT_EQ(httpReplyParseKept(r.r, block.data(), block.data() + block.size()), 1);
                // The third way matches once beforehand, to show that a successful match does not
                // alter the answers that follow.
                if (way == ways[2])
                    ASSERT_TRUE(httpReplyIsParseOfBlock(r.r, first.data(), first.size()));
            }
            // Even when the body bytes were passed in as well, the header size ends at the block.
            EXPECT_EQ(r.r->hdr_sz, (int)block.size());
            EXPECT_EQ(httpReplyIsParseOfBlock(r.r, c.bytes.data(), c.bytes.size()), c.same);
        }
    }
    // A reply kept from bytes that run past the block's end is the parse of
    // no block; nor is a changed one.
    Reply whole;
    // The whole text was kept, body included, so the kept bytes are longer than the header block
    // and cannot stand for it.
    ASSERT_EQ(httpReplyParseKept(whole.r, first.data(), first.data() + first.size()), 1);
    EXPECT_FALSE(httpReplyIsParseOfBlock(whole.r, first.data(), first.size()));
    Reply changed;
    ASSERT_EQ(httpReplyParseStoredBlock(changed.r, block.data(), block.size()), 1);
    // Working the derived values out anew counts as a change, though no field was touched.
    httpReplyCacheValues(changed.r);
    EXPECT_FALSE(httpReplyIsParseOfBlock(changed.r, block.data(), block.size()));
    Reply none;
    // The 25 bytes are the status line, 17, and one field line, 8, with no empty line to end the
    // block. The answer is 0 and nothing is kept.
    EXPECT_EQ(httpReplyParseStoredBlock(none.r, "HTTP/1.1 200 OK\r\nX-A: b\r\n", 25), 0) << "no whole block";
    EXPECT_FALSE(none.r->source);
}

} // namespace
