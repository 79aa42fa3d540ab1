// Reply parser fuzz target: the first byte picks the parser mode and
// whether the data has ended, the rest is the reply text.
#include "http/HttpReply.h"

#include "config/cache_cf.h"
#include "core/MemBuf.h"
#include "core/cbdata.h"
#include "core/mem.h"
#include "http/HttpHeader.h"

#include <cstdint>
#include <cstdlib>

// Parses the same bytes twice, first with the step parser under the chosen modes, then with the
// whole-buffer parser. A negative step result must leave the invalid-header status, and a result
// of 1 must give a header size within the input. Only then is the reply measured, packed and read
// back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialized = false;
    if (!initialized) {
        memInit();
        cbdataInit();
        httpHeaderModuleInit();
        httpReplyModuleInit();
        initialized = true;
    }
    if (size < 1)
        return 0;
    // One bit per switch: 5 means relaxed parsing with the data ended and vary_ignore_expire off.
    const uint8_t control = data[0];
    Config.relaxed_header_parser = control & 1;
    Config.vary_ignore_expire = (control >> 1) & 1;
    const int at_end = (control >> 2) & 1;
    const char *start = (const char *)data + 1;
    const char *end = (const char *)data + size;

    HttpReply *rep = httpReplyNew();
    const int result = httpReplyParseStep(rep, start, end, at_end);
    if (result < 0 && rep->sline.status != HTTP_INVALID_HEADER)
        abort();
    if (result == 1) {
        if (rep->hdr_sz < 0 || rep->hdr_sz > (int)(end - start))
            abort();
        (void)httpReplyBodyLength(METHOD_GET, rep);
        (void)httpReplyBodyLength(METHOD_HEAD, rep);
        MemBuf mb = httpReplyPackToMemBuf(rep);
        HttpReply *again = httpReplyNew();
        // The update needs a reparsed reply, but the 304 text below is built even when reparsing
        // fails.
        if (httpReplyParseBuffer(again, mb.buf, mb.buf + mb.size))
            httpReplyUpdateFrom304(again, rep);
        MemBuf text = httpReply304Text(again);
        memBufClean(&text);
        httpReplyDelete(again);
        memBufClean(&mb);
    }
    httpReplyDelete(rep);

    // A fresh reply keeps the step parser's state out of this parse.
    HttpReply *whole = httpReplyNew();
    (void)httpReplyParseBuffer(whole, start, end);
    httpReplyDelete(whole);
    return 0;
}
