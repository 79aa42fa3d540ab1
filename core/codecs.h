// Small text codecs: Base64, HTTP dates, log time stamps, URL and HTML
// escaping, dotted-quad addresses. Static and reused result buffers belong
// to the main thread and are overwritten by the next call.
#pragma once

#include <cstddef>
#include <ctime>
#include <netinet/in.h>

// Base64 (RFC 2045 alphabet, "=" padding).
const char *base64Encode(const char *text);
const char *base64EncodeBytes(const char *data, int length);
// Skips every byte outside the alphabet; NUL-terminated static result.
const char *base64Decode(const char *text);
// Stops at the first byte outside the alphabet; the caller frees the block.
char *base64DecodeAlloc(const char *text);

// HTTP dates in UTC with English names; the parser takes the RFC 1123,
// RFC 850 and asctime forms and gives -1 for anything else.
const char *rfc1123DateString(time_t t);
time_t rfc1123DateParse(const char *text);
// The same reading without its shortcut for the form nearly every server
// writes ("Sun, 06 Nov 1994 08:49:37 GMT" to the byte), which the tests
// hold against it.
time_t rfc1123DateParseGeneral(const char *text);
// Access-log stamp: local time and zone offset, "dd/Mon/yyyy:hh:mm:ss +hhmm".
const char *logTimeString(time_t t);
// 14-digit "yyyymmddhhmmss" stamp of FTP listings, as local time; 0 on failure.
time_t parseCompactTime(const char *text);

// URL escaping into one reused buffer.
char *urlEscapeAll(const char *text);          // unsafe, "%", reserved, control
char *urlEscapeUnsafe(const char *text);       // unsafe, "%", control
char *urlEscapeLeavePercent(const char *text); // unsafe, control
// Decodes in place: "%%" and "%00" give "%", "%" and two hex digits that byte.
char *urlUnescape(char *text);

char *htmlEscapeText(const char *text);

// 1 when text is exactly four numbers 0..255 joined by dots; the address,
// in network order, is stored when addr is given.
int dottedQuadAddr(const char *text, struct in_addr *addr);
// The dotted form of an address, as inet_ntoa writes it, in a buffer the
// next call reuses; written by hand, since every request logs or forwards one.
const char *dottedQuadText(struct in_addr addr);
// The same text without its NUL (at most 15 bytes); gives its length.
size_t dottedQuadInto(struct in_addr addr, char *out);
