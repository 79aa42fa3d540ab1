// A requester for the helper pool and the modules on top of it: callback
// data of its own type that records the answer it is called with.
#pragma once

#include "core/cbdata.h"

#include <cstdio>

struct Asker {
    int answered;
    int got_answer;
    char answer[256];
};

inline int asker_cbdata_type = 0;

inline Asker *askerNew(void)
{
    asker_cbdata_type = cbdataRegisterType(asker_cbdata_type, "Asker", sizeof(Asker), nullptr);
    return (Asker *)cbdataAllocate(asker_cbdata_type);
}

// The answer callback (HLPCB, RH).
inline void askerAnswer(void *data, char *reply)
{
    Asker *a = (Asker *)data;
    a->answered++;
    a->got_answer = reply != nullptr;
    snprintf(a->answer, sizeof(a->answer), "%s", reply ? reply : "");
}
