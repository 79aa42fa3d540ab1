/*
 * Gives the process-wide flags and settings their storage and starting values; the request flags
 * start at 0, so nothing is asked for until one is set.
 */
#include "core/globals.h"
#include "platform/velko_build.h"

std::atomic<int> do_reconfigure{0};
std::atomic<int> do_rotate{0};
std::atomic<int> do_shutdown{0};
std::atomic<int> shutting_down{0};
std::atomic<int> shutdown_signal{0};
std::atomic<int> do_debug_toggle{0};
std::atomic<int> do_final_shutdown{0};
std::atomic<int> final_shutdown_started{0};
int reconfiguring = 0;
int configured_once = 0;

int instance_number = 0;
int pending_command = -1;
char command_argument[20];
int parse_only = 0;
int http_port_override = 1;
int icp_port_override = 1;
int no_daemon = 0;
long main_thread_id = 0;
// No initialiser is needed here: static storage is zeroed before any code runs.
struct timeval velko_starttime;
struct in_addr local_addr;
struct in_addr any_addr;
struct in_addr no_addr;

int catch_fatal_signals = 1;
int dns_tests_enabled = 1;
int foreground_rebuild = 0;
int reuse_address = 1;
int swap_double_check = 0;
int accel_uses_host = 0;
int reload_hit_only = 0;
int create_swap_dirs = 0;
int Velko_MaxFD = VELKO_DEFAULT_MAXFD;

const char *ConfigFile = nullptr;
const char *const appname = "velko";
