// KOTRSERVER's answer to one request: bans for clients over their hourly
// limit of black-list redirects, then the rules and the black lists; the
// per-client hourly counts, the request log "KOTR/redir.log", the console
// lines, and the daily client logs.
#pragma once

#include <atomic>
#include <ctime>
#include <shared_mutex>

struct RedirRequest;

#define REDIR_MAX_USERS 256
#define REDIR_PIPE_SLOTS 32
#define REDIR_ADDR_LEN 64

enum { REDIR_USER_FREE = 0, REDIR_USER_ACTIVE = 1, REDIR_USER_BANNED = 3 };

struct RedirHourCounts {
    int requests;
    int rule_redirs;
    int black_redirs;
    int bans;
};

class RedirUser {
public:
    char name[80];
    char address[REDIR_ADDR_LEN];
    RedirHourCounts hours[24];
    time_t last;
    int state;
};

// The three counters of a pipe slot: all requests, this minute's, this hour's.
enum { REDIR_SLOT_TOTAL = 0, REDIR_SLOT_MINUTE = 1, REDIR_SLOT_HOUR = 2 };
extern std::atomic<int> redirSlotCounts[REDIR_PIPE_SLOTS][3];

// Matching holds it shared; a reload of the rules and the daily flush hold
// it alone.
extern std::shared_mutex redirRulesLock;

// The request log, open from the server's start (-1 closed).
extern int redirRequestLog;
// The clock of the module, for tests: seconds and the local hour and day.
typedef time_t RedirClock(void);
extern RedirClock *redirNow;

// The redirect URL into answer (1), or none (0). client_logic: count the
// client, ban it, log and show the request (type-1 requests).
int MatchRequest(const RedirRequest *req, char *answer, size_t answer_len, int slot, int client_logic,
                 int *group, int *kind);
// The client's slot, or -1 when the table is full.
int FindRedirUser(const char *address);
void DailyUserFlush(void);
void WriteUserLog(const RedirUser *user);
void ServerExitHandler(void);

// Tests: the table and its count, and a fresh start.
RedirUser *redirUserAt(int slot);
int redirUserCount(void);
void redirUsersReset(void);
