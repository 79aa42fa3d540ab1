// The configuration record and the configuration-file parser.
//
// Config holds one field per keyword of the option definitions, named as the
// keyword, with the representation of its value type. The records of other
// modules (peers, ACLs, cache directories, ...) are only pointed to here; their
// owners declare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>

#include "core/list.h"

struct StoreEntry;
struct MemBuf;

// Records owned by other modules.
struct acl;
struct acl_access;
struct acl_deny_info_list;
struct acl_tos;
struct acl_address;
struct peer;
struct CacheDir;
struct RefreshPattern;
struct HeaderAccessEntry;
struct CacheMgrPassword;
struct external_acl;
struct AuthSchemeConfig;
struct DelayPoolRates;

// Token separators of the configuration tokenizer.
extern const char *const w_space;

struct wordlist {
    char *key;  // owned
    wordlist *next;
};

struct intlist {
    int i;
    intlist *next;
};

// One http_port entry: family left 0, port and address in network order.
struct HttpPortAddress {
    struct sockaddr_in s;
    HttpPortAddress *next;
};

// A replacement policy with its arguments (cache_replacement_policy ...).
struct RemovalPolicyConfig {
    char *type;
    wordlist *args;
};

// cache_dir: a growable array of directories (4, doubling, at most 63).
struct CacheSwapConfig {
    CacheDir *items;
    int capacity;
    int n_configured;
};
#define MAX_CACHE_DIRS 63

// auth_param: one entry per scheme, in the order of first mention.
struct AuthConfig {
    AuthSchemeConfig *schemes;
    int n_allocated;
    int n_configured;
};

// Delay pools: pools are numbered from 1 in the file, stored from index 0.
struct DelayConfig {
    unsigned short pools;
    unsigned short initial;  // delay_initial_bucket_level, percent
    unsigned char *klass;    // per pool: 0 not set, 1, 2 or 3
    DelayPoolRates **rates;  // per pool
    acl_access **access;     // per pool
};

// Sizes of byte_size / kbyte_size / width fields; all ones means "none".
#define CONFIG_SIZE_NONE 0xFFFFFFFFu

struct ConfigSockaddr {
    HttpPortAddress *http;  // http_port
};

struct ConfigRecord {
    ConfigSockaddr Sockaddr;
    unsigned short icp_port;
    wordlist *mcast_groups;
    struct in_addr udp_incoming_address;
    struct in_addr udp_outgoing_address;
    struct peer *cache_peer;
    int npeers;  // count of cache_peer entries
    int icp_query_timeout;
    int maximum_icp_query_timeout;
    int mcast_icp_query_timeout;
    int dead_peer_timeout;
    wordlist *hierarchy_stoplist;
    acl_access *no_cache;
    unsigned int cache_mem;
    int cache_swap_low;
    int cache_swap_high;
    unsigned int maximum_object_size;
    unsigned int minimum_object_size;
    unsigned int maximum_object_size_in_memory;
    int ipcache_size;
    int ipcache_low;
    int ipcache_high;
    int fqdncache_size;
    RemovalPolicyConfig *cache_replacement_policy;
    RemovalPolicyConfig *memory_replacement_policy;
    CacheSwapConfig cacheSwap;  // cache_dir
    char *cache_access_log;
    char *cache_log;
    char *cache_store_log;
    char *cache_swap_log;
    int emulate_httpd_log;
    int log_ip_on_direct;
    char *mime_table;
    int log_mime_hdrs;
    char *pid_filename;
    char *debug_options;
    int log_fqdn;
    struct in_addr client_netmask;
    char *ftp_user;
    unsigned int ftp_list_width;
    int ftp_passive;
    int ftp_sanitycheck;
    int ftp_telnet_protocol;
    int dns_retransmit_interval;
    int dns_timeout;
    wordlist *dns_nameservers;
    char *hosts_file;
    char *diskd_program;
    char *pinger_program;
    wordlist *redirect_program;
    int redirect_children;
    int redirect_rewrites_host_header;
    acl_access *redirector_access;
    AuthConfig auth_param;
    int authenticate_cache_garbage_interval;
    int authenticate_ttl;
    int authenticate_ip_ttl;
    external_acl *external_acl_type;
    char *wais_relay_host;
    unsigned short wais_relay_port;
    unsigned int request_header_max_size;
    unsigned int request_body_max_size;
    RefreshPattern *refresh_pattern;
    unsigned int quick_abort_min;  // KB
    unsigned int quick_abort_max;  // KB
    int quick_abort_pct;
    int negative_ttl;
    int positive_dns_ttl;
    int negative_dns_ttl;
    unsigned int range_offset_limit;
    int forward_timeout;
    int connect_timeout;
    int peer_connect_timeout;
    int read_timeout;
    int request_timeout;
    int persistent_request_timeout;
    int client_lifetime;
    int half_closed_clients;
    int pconn_timeout;
    int ident_timeout;
    int shutdown_lifetime;
    struct acl *acl;  // every ACL, in file order
    acl_access *http_access;
    acl_access *http_reply_access;
    acl_access *icp_access;
    acl_access *miss_access;
    acl_access *ident_lookup_access;
    acl_tos *tcp_outgoing_tos;
    acl_address *tcp_outgoing_address;
    unsigned int reply_header_max_size;
    DlinkHead reply_body_max_size;  // body_size entries, file order
    char *cache_mgr;
    char *cache_effective_user;
    char *cache_effective_group;
    char *visible_hostname;
    char *unique_hostname;
    wordlist *hostname_aliases;
    int announce_period;
    char *announce_host;
    char *announce_file;
    unsigned short announce_port;
    char *httpd_accel_host;
    unsigned short httpd_accel_port;
    int httpd_accel_single_host;
    int httpd_accel_with_proxy;
    int httpd_accel_uses_host_header;
    int httpd_accel_no_pmtu_disc;
    wordlist *dns_testnames;
    int logfile_rotate;
    char *append_domain;
    unsigned int tcp_recv_bufsize;
    char *err_html_text;
    acl_deny_info_list *deny_info;
    int memory_pools;
    unsigned int memory_pools_limit;
    int log_icp_queries;
    int icp_hit_stale;
    int minimum_direct_hops;
    int minimum_direct_rtt;
    CacheMgrPassword *cachemgr_passwd;
    unsigned int store_avg_object_size;  // KB
    int store_objects_per_bucket;
    int client_db;
    int netdb_low;
    int netdb_high;
    int netdb_ping_period;
    int query_icmp;
    int test_reachability;
    int buffered_logs;
    int reload_into_ims;
    acl_access *always_direct;
    acl_access *never_direct;
    // header_access and header_replace share one table of 62 entries
    // (indexed by header id), allocated on the first such line.
    HeaderAccessEntry *header_access;
    char *icon_directory;
    int short_icon_urls;
    char *error_directory;
    int maximum_single_addr_tries;
    char *as_whois_server;
    struct in_addr wccp_router;
    int wccp_version;
    struct in_addr wccp_incoming_address;
    struct in_addr wccp_outgoing_address;
    DelayConfig Delay;  // delay_pools, delay_class, delay_access, delay_parameters
    int incoming_icp_average;
    int incoming_http_average;
    int incoming_dns_average;
    int min_icp_poll_cnt;
    int min_dns_poll_cnt;
    int min_http_poll_cnt;
    int max_open_disk_fds;
    int offline_mode;
    int uri_whitespace;  // URI_WHITESPACE_*
    acl_access *broken_posts;
    int nonhierarchical_direct;
    int prefer_direct;
    int strip_query_terms;
    char *coredump_dir;
    int redirector_bypass;
    int ignore_unknown_nameservers;
    char *chroot;
    int client_persistent_connections;
    int server_persistent_connections;
    int detect_broken_pconn;
    int balance_on_multiple_ip;
    int pipeline_prefetch;
    wordlist *extension_methods;
    int request_entities;
    int high_response_time_warning;
    int high_page_fault_warning;
    unsigned int high_memory_warning;
    char *store_dir_select_algorithm;
    int ie_refresh;
    int vary_ignore_expire;
    int relaxed_header_parser;
    int UseANSI_stdout;
    int UseBeepAtFatalError;
    int blocking_ttl;
    acl_deny_info_list *blocking_info;
};

// uri_whitespace values.
enum {
    URI_WHITESPACE_STRIP = 0,
    URI_WHITESPACE_ALLOW = 1,
    URI_WHITESPACE_ENCODE = 2,
    URI_WHITESPACE_CHOP = 3,
    URI_WHITESPACE_DENY = 4
};

// Settings derived after parsing; cleared at the start of every fix-up pass.
struct Config2Record {
    struct {
        char *prefix;  // "http://host:port" of the accelerated server, owned
        int on;        // accelerator on
    } Accel;
    struct {
        int enable_purge;
    } onoff;
};

extern ConfigRecord Config;
extern Config2Record Config2;

// forwarded_for lives outside the record.
extern int opt_forwarded_for;

// Made by the fix-ups, read elsewhere.
extern char cacheIdentity[256];         // "host:port (Velko/version)"
extern char cacheIdentityLoopTag[256];  // the same with a leading blank
extern int vport_mode;                  // accelerator takes the port from the Host header
extern int announce_enabled;            // announce_period > 0
extern size_t append_domain_len;        // 0 when append_domain is unset

// Parser globals.
extern const char *cfg_filename;  // "Default Configuration", the file's base name, or NULL
// Whether the line being parsed is a built-in default rather than the file's.
int configParsingDefaults(void);
extern int config_lineno;
extern char config_input_line[BUFSIZ];  // the current line, untouched by the tokenizer

// Reads the whole configuration: defaults, the file, conditional defaults
// and fix-ups. Returns the number of unrecognised lines (at most 255, the
// status of a configuration check). An unreadable file is fatal.
int parseConfigFile(const char *file_name);

// Frees every value (keeping cache_dir and auth_param while reconfiguring).
void configFreeAll(void);

// Writes the whole configuration back as configuration lines.
void dumpConfiguration(StoreEntry *entry);
// The same into a MemBuf.
void dumpConfigurationToMemBuf(MemBuf *mb);
// Sends dump output into mb instead of the store entry (null: back to the
// entry); returns the previous target.
MemBuf *configSetDumpTarget(MemBuf *mb);

// Fatal "Bungled <file> line <n>: <line>".
[[noreturn]] void configLineBungled(void);
// The path (under chroot when set) must exist; fatal otherwise.
int configCheckPath(const char *description, const char *path);

// Value-type helpers shared with other modules' parsers.
int configNextInteger(void);  // next token as a leading decimal integer; fatal when missing
int parseTimeUnits(const char *unit);
int parseBytesUnits(const char *unit);
void parseTimeValue(int *field, const char *default_unit);
void parseBytesValue(unsigned int *field, const char *default_unit);
// Next token of an ACL value list, following quoted include-file names.
char *strtokFile(void);

// Word lists ("wordlist" memory pool).
wordlist *wordlistAppend(wordlist **list, const char *key);
void wordlistFree(wordlist **list);
void wordlistAppendAll(wordlist **list, const wordlist *from);
wordlist *wordlistCopy(const wordlist *from);
void wordlistMoveTail(wordlist **to, wordlist **from);
void wordlistPrint(MemBuf *mb, const wordlist *w);
// Integer lists ("intlist" memory pool).
int intlistContains(const intlist *list, int i);
void intlistFree(intlist **list);

// Writes text with any credential replaced by "***" (login=user:pass keeps the
// user). Returns a static buffer.
const char *configMaskSecret(const char *text);

// Printf into the dump target: a MemBuf when one is set, else the store
// entry. Used by every dump_ routine.
void configDumpPrintf(StoreEntry *entry, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
