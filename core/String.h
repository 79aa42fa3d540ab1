// Counted string whose buffer comes from the string pools; 16-bit sizes.
#pragma once

#include <cstdint>

struct String {
    uint16_t size;  // gross size of buf
    uint16_t len;   // text length; buf[len] is always NUL
    char *buf;      // null for the empty string
};

void stringInitFromCStr(String *s, const char *str);
void stringInitFromBytes(String *s, const char *str, int len);
void stringFree(String *s);
void stringReassign(String *s, const char *str);
String stringDup(const String *s);
void stringAppendBytes(String *s, const char *buf, int len);
