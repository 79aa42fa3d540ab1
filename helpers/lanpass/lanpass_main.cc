// LANPASS: the Basic-authentication helper the proxy starts. "-d" as the
// only argument also copies every syslog message to standard error.
#include "helpers/lanpass/lanpass.h"
#include "helpers/lanpass/syslog_client.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    int copy_to_stderr = argc == 2 && strcmp(argv[1], "-d") == 0;
    syslog_client::openlog("lanpass", syslog_client::LOG_PID | (copy_to_stderr ? syslog_client::LOG_PERROR : 0),
                           syslog_client::LOG_USER);
    if (OpenConfigFile() != 0)
        return 1;
    int lists_ok = LoadDenyList() == 0;
    lists_ok = LoadAllowList() == 0 && lists_ok;
    lanpassServe(stdin, 1, lists_ok);
    return 0;
}
