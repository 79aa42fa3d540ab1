// Build-variant constants: the two socket interfaces differ only here.
#pragma once

#if defined(VELKO_TCPIP16)
#define VELKO_SOCKETS_WORD "TCPIP16"
#define VELKO_SOCKETS_BITS "16bit"
#define VELKO_DEFAULT_MAXFD 2560
#define VELKO_SOCKSET_MASK 1 /* socket sets are 2560-bit masks */
#define VELKO_HOSTNAME_LEN 128
#define VELKO_PATH_LEN 80
#define VELKO_USE_IP_TOS 0
#elif defined(VELKO_TCPIP32)
#define VELKO_SOCKETS_WORD "TCPIP32"
#define VELKO_SOCKETS_BITS "32bit"
#define VELKO_DEFAULT_MAXFD 8192
#define VELKO_SOCKSET_MASK 0 /* socket sets are counted arrays */
#define VELKO_HOSTNAME_LEN 256
#define VELKO_PATH_LEN 256
#define VELKO_USE_IP_TOS 1
#else
#error "define VELKO_TCPIP16 or VELKO_TCPIP32"
#endif

// Upper bound of the -H option.
#define VELKO_MAXFD_LIMIT 65536

#include "velko_version.h"
