// Placeholders for the value types whose records belong to modules not built
// yet (refresh rules, ...).
//
// Each keyword of such a type is recognised but refused: the line is logged
// as not available and counted as unrecognised, and the option stays empty.
// The definitions are weak, so the owning module's own parse_/dump_/free_
// routines replace them as soon as that module is linked in.
#include "config/cf_types.h"

#define VELKO_PENDING __attribute__((weak))

VELKO_PENDING void parse_refresh_rule(RefreshPattern **var)
{
    (void)var;
    configRefuseUnavailable("refresh_rule");
}

VELKO_PENDING void dump_refresh_rule(StoreEntry *, const char *, RefreshPattern *)
{
}

VELKO_PENDING void free_refresh_rule(RefreshPattern **var)
{
    *var = nullptr;
}

