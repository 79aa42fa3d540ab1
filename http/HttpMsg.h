// Helpers shared by requests and replies: isolating a header block and the
// persistence test.
#pragma once

struct HttpHeader;

// Finds the header block at *cursor (text up to end). On success the block
// is [*blk_start, *blk_end), through the LF of the last field line, and
// *cursor moves past the empty line; 0 when the block is not complete.
int httpMsgIsolateHeaders(const char **cursor, const char *end, const char **blk_start, const char **blk_end);
// Where the fields of a header block end, block_end being the end of its
// empty line: through the LF of the last field line, the empty line's CRs
// not included.
const char *httpMsgFieldsEnd(const char *start, const char *block_end);
// 1 when the message asks to keep the connection.
int httpMsgIsPersistent(const HttpHeader *hdr);
