// MIME helpers over raw header text.
#pragma once

#include <cstddef>

// Offset just past the empty line ending a header block; 0 when the block
// is not complete within length.
size_t mimeHeadersEnd(const char *text, size_t length);

// Value of the first line called name (and, with a prefix, whose value
// starts with that word), in a static buffer; NULL when none.
char *mime_get_header(const char *text, const char *name, const char *prefix);
char *mimeGetHeaderPlain(const char *text, const char *name);
