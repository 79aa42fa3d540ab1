// KOTRSERVER's rules: the rules file "KOTR/redir.rules" with its header
// settings, the black lists it names, and the matching of one normalised URL
// against a rule set (prefix, substring, suffix and exception rules, sorted
// and cleaned so that one binary search finds the only candidate).
#pragma once

#include <cstddef>
#include <cstdint>

#define REDIR_PATH_LEN 256
#define REDIR_WAIT_TEXT_LEN 512
#define REDIR_WAIT_WORDS 16
#define REDIR_GROUP_NAME_LEN 40
#define REDIR_MAX_GROUPS 64
#define REDIR_MAX_FILES 256

// Tables of a rule set.
enum { REDIR_BEGIN = 0, REDIR_ANY = 1, REDIR_END = 2, REDIR_ABORT = 3, REDIR_TABLES = 4 };

// File indexes.
enum { REDIR_FILE_RULES = 0, REDIR_FILE_BLACK = 1, REDIR_FILE_UPDATE = 2, REDIR_FILE_MERGE = 3 };

struct RedirRuleEntry {
    uint32_t pattern;  // offset into the pattern buffer (redirPattern)
    const char *url;   // interned redirect URL
    int line;
    int kind;  // 0 begin, 1 any, 2 end (0 for exceptions)
    uint16_t file;
    uint16_t group;
};

struct RedirRuleTable {
    int count;
    int capacity;
    RedirRuleEntry *entries;
};

struct RedirRuleSet {
    RedirRuleTable table[REDIR_TABLES];
};

class RedirConfig {
public:
    char BaseRedirUrl[REDIR_PATH_LEN];
    char DefaultRedir[REDIR_PATH_LEN];
    char BlackList[REDIR_PATH_LEN];
    char UpdateBlack_List[REDIR_PATH_LEN];
    int MaxHitsPerHourBlack_List;
    int Wait_minBlack_List;
    char WaitUrlText[REDIR_WAIT_TEXT_LEN];
    const char *WaitUrlBlack_List[REDIR_WAIT_WORDS];
    int nWaitUrls;
    char UsersInfo[REDIR_PATH_LEN];
    int maxloglength;  // bytes

    RedirConfig();
    // What every load starts from; the hit limit, the wait, the wait pages,
    // the update list and the log length keep their values on a reload.
    void resetForLoad(void);
};

extern RedirRuleSet rd;
extern RedirRuleSet rbblack;
extern RedirConfig redirConfig;

// Loads the header, rd and the black lists (and the merge file with -m),
// then sorts and cleans both sets. A rules-file error ends the program.
void ReadRulesFile(RedirConfig *cfg, const char *path, const char *merge_path);
// 0 no match, else 1 begin, 2 any, 3 end; the redirect URL into out and
// the matched entry's index into *index.
int MatchRuleSet(const RedirRuleSet *set, const RedirConfig *cfg, const char *url, char *out, size_t outlen,
                 int *index);
// The normalised start of a URL or pattern; bytes may be rewritten.
char *NormalizeUrl(char *text);
void SortRuleSet(RedirRuleSet *set);
void DeleteDupRules(RedirRuleTable *table);
// The index of the rule that covers key, or -1; with host_retry a key whose
// host has two dots is tried again without its first label.
int FindBeginRule(const RedirRuleTable *table, const char *key, int host_retry);

const char *redirPattern(const RedirRuleEntry *entry);
// Group names in order of first appearance; the index is the group.
const char *redirGroupName(int group);
int redirGroupCount(void);
// The loaded files by index.
const char *redirFileName(int file);
// Frees both sets and the buffers (tests; reloads reuse them).
void redirRulesFree(void);
