// The body of a locally built message: one MemBuf.
#pragma once

#include "core/MemBuf.h"

struct Packer;

struct HttpBody {
    MemBuf mb;  // never initialised while the body is empty
};

void httpBodyInit(HttpBody *body);
void httpBodyClean(HttpBody *body);
void httpBodyPackTo(const HttpBody *body, Packer *p);
// Takes over the MemBuf (left empty); the body must be empty.
void httpBodyAdopt(HttpBody *body, MemBuf *mb);
