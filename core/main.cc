#include "core/debug.h"
#include "core/globals.h"
#include "core/tools.h"
#include "platform/velko_build.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "-v") == 0) {
        printf("Velko Cache: Version %s\n", VELKO_VERSION);
        return 0;
    }
    fprintf(stderr, "velko: not able to serve yet\n");
    return 1;
}
