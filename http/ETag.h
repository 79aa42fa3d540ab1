// Entity tags: "W/" weak marker and the quoted text.
#pragma once

struct ETag {
    const char *str; // the tag text with its quotes, not owned; NULL when none
    int weak;        // 1 for a "W/" tag; -1 when absent (header accessor)
};

// 1 when the text is a tag; the tag then points into the text.
int etagParseText(ETag *etag, const char *text);
// Byte-for-byte comparison of two strong tags.
int etagEqualStrong(ETag a, ETag b);
