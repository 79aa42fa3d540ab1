// What the WAIS gateway sends the WAIS host: the request line with the
// full URL and the client's fields, less its credentials and the fields of
// its own connection.
#include "server/wais.h"

#include "core/MemBuf.h"
#include "core/mem.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(WaisBuildRequest, CredentialsAndHopFieldsStayBehind)
{
    memInit();
    httpHeaderModuleInit();
    request_t *r = requestRetain(requestAllocate(METHOD_GET, PROTO_WAIS, "/db?x"));
    const std::string block = "Host: wais.example\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                              "Connection: X-Hop, keep-alive\r\nX-Hop: 1\r\nProxy-Connection: keep-alive\r\n"
                              "Accept: */*\r\nAuthorization: Basic b3JpZ2luOnB3\r\n\r\n";
    ASSERT_EQ(requestParseHeaderBlock(r, block.data(), block.data() + block.size()), 1);
    MemBuf mb;
    memBufDefInit(&mb);
    waisBuildRequest(METHOD_HEAD, "wais://wais.example/db?x", &r->header, &mb);
    EXPECT_EQ(std::string(mb.buf, (size_t)mb.size),
              "HEAD wais://wais.example/db?x HTTP/1.0\r\nHost: wais.example\r\nAccept: */*\r\n"
              "Authorization: Basic b3JpZ2luOnB3\r\n\r\n");
    memBufClean(&mb);
    requestRelease(r);
}

}  // namespace
