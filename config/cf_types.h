// Operations of the configuration value types, called by the generated
// keyword code: parse_<type>(field), dump_<type>(entry, keyword, value),
// free_<type>(field) and, for types with a conditional default,
// check_null_<type>(value).
//
// The types of records owned by other modules (ACLs, peers, cache
// directories, ...) are implemented by those modules; until one is built, a
// placeholder refuses the keyword (config/cf_pending.cc).
#pragma once

#include "config/cache_cf.h"

// Scalars, units and lists.
void parse_onoff(int *var);
void dump_onoff(StoreEntry *entry, const char *name, int var);
void free_onoff(int *var);

void parse_integer(int *var);
void dump_integer(StoreEntry *entry, const char *name, int var);
void free_integer(int *var);

// The field is an unsigned short, so it holds 0 to 65535. The delay pool count is read through
// this function, and pool numbers therefore fit in the 16 bits a DelayId has above its slot.
void parse_short_integer(unsigned short *var);
void dump_short_integer(StoreEntry *entry, const char *name, unsigned short var);
void free_short_integer(unsigned short *var);

void parse_width(unsigned int *var);
void dump_width(StoreEntry *entry, const char *name, unsigned int var);
void free_width(unsigned int *var);

void parse_duration(int *var);
void dump_duration(StoreEntry *entry, const char *name, int var);
void free_duration(int *var);

void parse_byte_size(unsigned int *var);
void dump_byte_size(StoreEntry *entry, const char *name, unsigned int var);
void free_byte_size(unsigned int *var);

void parse_kbyte_size(unsigned int *var);
void dump_kbyte_size(StoreEntry *entry, const char *name, unsigned int var);
void free_kbyte_size(unsigned int *var);

void parse_string(char **var);
void dump_string(StoreEntry *entry, const char *name, const char *var);
void free_string(char **var);
int check_null_string(const char *var);

void parse_restofline(char **var);
void dump_restofline(StoreEntry *entry, const char *name, const char *var);
void free_restofline(char **var);

void parse_wordlist(wordlist **list);
void dump_wordlist(StoreEntry *entry, const char *name, const wordlist *list);
void free_wordlist(wordlist **list);
int check_null_wordlist(const wordlist *list);

void parse_ip_address(struct in_addr *addr);
void dump_ip_address(StoreEntry *entry, const char *name, struct in_addr addr);
void free_ip_address(struct in_addr *addr);

void parse_port_list(HttpPortAddress **head);
void dump_port_list(StoreEntry *entry, const char *name, const HttpPortAddress *head);
void free_port_list(HttpPortAddress **head);
int check_null_port_list(const HttpPortAddress *head);

void parse_whitespace_action(int *var);
void dump_whitespace_action(StoreEntry *entry, const char *name, int var);
void free_whitespace_action(int *var);

void parse_replacement_policy(RemovalPolicyConfig **settings);
void dump_replacement_policy(StoreEntry *entry, const char *name, const RemovalPolicyConfig *settings);
void free_replacement_policy(RemovalPolicyConfig **settings);

// ACLs and access lists.
void parse_acl(struct acl **head);
void dump_acl(StoreEntry *entry, const char *name, struct acl *head);
void free_acl(struct acl **head);

void parse_acl_access(acl_access **head);
// The name need not be a bare keyword: the delay pool dump passes a composed one, such as
// "delay_access 3" for the pool at index 2.
void dump_acl_access(StoreEntry *entry, const char *name, acl_access *head);
void free_acl_access(acl_access **head);
int check_null_acl_access(const acl_access *head);

void parse_deny_page(acl_deny_info_list **head);
void dump_deny_page(StoreEntry *entry, const char *name, acl_deny_info_list *head);
void free_deny_page(acl_deny_info_list **head);

// Structured values.
void parse_peer(struct peer **head);
void dump_peer(StoreEntry *entry, const char *name, struct peer *head);
void free_peer(struct peer **head);
// This parser and the next two take no field, so what they change has to be reached by other
// means, and they have no dump or free of their own here.
void parse_peer_domains(void);
void parse_peer_domain_types(void);
void parse_peer_access_line(void);

void parse_cache_directory(CacheSwapConfig *swap);
void dump_cache_directory(StoreEntry *entry, const char *name, const CacheSwapConfig &swap);
void free_cache_directory(CacheSwapConfig *swap);
int check_null_cache_directory(const CacheSwapConfig &swap);

void parse_refresh_rule(RefreshPattern **head);
void dump_refresh_rule(StoreEntry *entry, const char *name, RefreshPattern *head);
void free_refresh_rule(RefreshPattern **head);

void parse_http_header_access(HeaderAccessEntry **table);
void dump_http_header_access(StoreEntry *entry, const char *name, HeaderAccessEntry *table);
void free_http_header_access(HeaderAccessEntry **table);
void parse_http_header_replace(HeaderAccessEntry **table);
void dump_http_header_replace(StoreEntry *entry, const char *name, HeaderAccessEntry *table);
void free_http_header_replace(HeaderAccessEntry **table);

void parse_auth_scheme_param(AuthConfig *cfg);
void dump_auth_scheme_param(StoreEntry *entry, const char *name, const AuthConfig &cfg);
void free_auth_scheme_param(AuthConfig *cfg);

void parse_acl_tos(acl_tos **head);
void dump_acl_tos(StoreEntry *entry, const char *name, acl_tos *head);
void free_acl_tos(acl_tos **head);

void parse_acl_address(acl_address **head);
void dump_acl_address(StoreEntry *entry, const char *name, acl_address *head);
void free_acl_address(acl_address **head);

void parse_body_size(DlinkHead *list);
void dump_body_size(StoreEntry *entry, const char *name, const DlinkHead &list);
void free_body_size(DlinkHead *list);
int check_null_body_size(const DlinkHead &list);

void parse_manager_password(CacheMgrPassword **head);
void dump_manager_password(StoreEntry *entry, const char *name, CacheMgrPassword *head);
void free_manager_password(CacheMgrPassword **head);

void parse_external_acl_helper(external_acl **head);
void dump_external_acl_helper(StoreEntry *entry, const char *name, external_acl *head);
void free_external_acl_helper(external_acl **head);

// Delay pools.
void parse_delay_pool_count(DelayConfig *cfg);
// Writes the whole delay pool configuration, not just the count: after the count line come the
// class, access and parameter lines of each pool, in an order the parsers accept when reading them
// back.
void dump_delay_pool_count(StoreEntry *entry, const char *name, const DelayConfig &cfg);
// Releases the buckets, rates and access lists of all pools and sets the count to 0, which is why
// the other delay pool free functions have nothing to do.
void free_delay_pool_count(DelayConfig *cfg);
// Needs the count line first, because the pool number is checked against the count. A second class
// line for the same pool drops its buckets and rates and starts again with unlimited rates.
void parse_delay_pool_class(DelayConfig *cfg);
// Empty, since dump_delay_pool_count already writes the class; output here would repeat it.
void dump_delay_pool_class(StoreEntry *entry, const char *name, const DelayConfig &cfg);
void free_delay_pool_class(DelayConfig *cfg);
// Needs the count line but no class line, as the access list array is allocated along with the
// count.
void parse_delay_pool_rules(DelayConfig *cfg);
// Empty for the same reason as the class dump: the access lines are written pool by pool with the
// count.
void dump_delay_pool_rules(StoreEntry *entry, const char *name, const DelayConfig &cfg);
void free_delay_pool_rules(DelayConfig *cfg);
// Needs the pool's class line first, because the class decides how many restore/max pairs are
// read: one for class 1, two for class 2, three for class 3. A pool without a class is reported
// and its line ignored.
void parse_delay_pool_rates(DelayConfig *cfg);
// Empty; the parameter lines come from dump_delay_pool_count, which leaves them out for a pool
// without a class.
void dump_delay_pool_rates(StoreEntry *entry, const char *name, const DelayConfig &cfg);
// Empty; the rates are released together with the buckets when the count is freed.
void free_delay_pool_rates(DelayConfig *cfg);

// Placeholder support: refuses the current line because the keyword's value
// type is not built yet. The line counts as unrecognised.
void configRefuseUnavailable(const char *type);
// Set by configRefuseUnavailable, cleared before each line.
extern int config_line_refused;
