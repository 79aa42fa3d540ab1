// The MIME table (file names to content type, encoding, FTP transfer mode
// and icon, read from mime_table), the icons it names, loaded into the
// store as internal objects, and two helpers over raw header text.
#pragma once

#include <cstddef>

// Reads the table from a file (nothing without a name; an unreadable file
// keeps the table as it was) and loads the icons it names.
void mimeInit(const char *filename);
void mimeFreeTable(void);
// What the table says of a file name; NULL where it says "-" or nothing.
const char *mimeContentTypeFor(const char *name);
const char *mimeContentEncodingFor(const char *name);
// 'A' (ascii) or 'I' (image, also for a name the table does not know).
char mimeTransferModeFor(const char *name);
const char *mimeIconFor(const char *name);
// The icon's internal URL ("" without an icon), in a buffer the next call
// reuses; with short_icon_urls only its path.
const char *mimeIconUrlFor(const char *name);
int mimeViewOptionFor(const char *name);
int mimeDownloadOptionFor(const char *name);

// Offset just past the empty line ending a header block; 0 when the block
// is not complete within length.
size_t mimeHeadersEnd(const char *text, size_t length);

// Value of the first line called name (and, with a prefix, whose value
// starts with that word), in a static buffer; NULL when none.
char *mime_get_header(const char *text, const char *name, const char *prefix);
char *mimeGetHeaderPlain(const char *text, const char *name);
