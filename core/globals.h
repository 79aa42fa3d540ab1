// Process-wide flags and settings shared by every module.
#pragma once

#include <atomic>
#include <netinet/in.h>
#include <sys/time.h>

// Request flags: written by signal handlers and other threads, acted on by
// the main loop once per pass.
extern std::atomic<int> do_reconfigure;
extern std::atomic<int> do_rotate;
extern std::atomic<int> do_shutdown;
extern std::atomic<int> shutting_down;
// Signals and requests the main loop logs and acts on (handlers only set
// these): the signal number that asked for a shutdown, a pending debug-level
// toggle, and a final shutdown asked for by another thread.
extern std::atomic<int> shutdown_signal;
extern std::atomic<int> do_debug_toggle;
extern std::atomic<int> do_final_shutdown;
extern std::atomic<int> final_shutdown_started;
extern int reconfiguring;
extern int configured_once;

extern int instance_number;
extern int pending_command;
extern char command_argument[20];
extern int parse_only;
extern int http_port_override;
extern int icp_port_override;
extern int no_daemon;
extern long main_thread_id;
extern struct timeval velko_starttime;
extern struct in_addr local_addr;
extern struct in_addr any_addr;
extern struct in_addr no_addr;

// Command-line switches read by other modules.
extern int catch_fatal_signals;
extern int dns_tests_enabled;
extern int foreground_rebuild;
extern int reuse_address;
extern int swap_double_check;
extern int accel_uses_host;
extern int reload_hit_only;
extern int create_swap_dirs;
extern int Velko_MaxFD;

extern const char *ConfigFile;
extern const char *const appname;
