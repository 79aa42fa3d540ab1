/*
 * Decides for each request whether the client is sent elsewhere, and keeps hourly counts per
 * client. MatchRequest first checks for a ban, then tries the rule set rd and after it rbblack,
 * and finally updates the counts that later ban checks read. DailyUserFlush writes those counts to
 * one file per client and empties the table; ServerExitHandler writes what is left at the end.
 * users_lock guards the table, while redirRulesLock, taken exclusively, keeps the flush apart from
 * requests in progress. Where both are needed, redirRulesLock is taken first.
 */
#include "helpers/redirector/redir_match.h"
#include "helpers/redirector/redir_lib.h"
#include "helpers/redirector/redir_rules.h"
#include "helpers/redirector/kotr_os.h"
#include "platform/runtime.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#define REDIR_CLIENT_LOG_DIR "KOTR/CLIENTS/"
#define REDIR_CONSOLE_URL 79
#define REDIR_DAY_SECONDS 86400

static time_t redirRealNow(void);
static void redirLocal(time_t t, int *hour, int *day);
static void redirRequestLogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void redirShowMatch(int slot, int ms, const char *url, int kind, const char *rule_url, int line, int file,
                           int group);
static int redirAddressOnly(const char *text);

std::atomic<int> redirSlotCounts[REDIR_PIPE_SLOTS][3];
std::shared_mutex redirRulesLock;
int redirRequestLog = -1;
// Ban times, hour slots and the daily flush all read the time through this pointer, so replacing
// it shifts them together.
RedirClock *redirNow = redirRealNow;

// Guards the client table, its count, the flush state and the wait-page
// rotation.
static std::mutex users_lock;
static RedirUser users[REDIR_MAX_USERS];
// Marks the end of the used part of the table, not the number of live clients: a free slot below
// it is still counted.
static int user_count = 0;
// -1 means that no request has set the starting hour yet. DailyUserFlush sets it on its first
// call.
static int flush_day = -1, flush_hour = -1;
static time_t flush_since = 0;
static int flush_running = 0;
static int wait_index = 0;

static time_t redirRealNow(void)
{
    return time(nullptr);
}

static void redirLocal(time_t t, int *hour, int *day)
{
    struct tm tm;
    localtime_r(&t, &tm);
    *hour = tm.tm_hour;
    *day = tm.tm_mday;
}

RedirUser *redirUserAt(int slot)
{
    return slot >= 0 && slot < REDIR_MAX_USERS ? &users[slot] : nullptr;
}

int redirUserCount(void)
{
    return user_count;
}

void redirUsersReset(void)
{
    std::lock_guard<std::mutex> guard(users_lock);
    memset(users, 0, sizeof(users));
    user_count = 0;
    // With the hour back at -1, the next DailyUserFlush only starts a new period and writes
    // nothing.
    flush_day = flush_hour = -1;
    flush_since = 0;
    flush_running = 0;
    wait_index = 0;
}

// Called with users_lock held.
int FindRedirUser(const char *address)
{
    // The first free slot is only remembered during the search, because the address may still turn
    // up in a later slot. Taking it at once could give one client two entries.
    int freed = -1;
    for (int i = 0; i < user_count; i++) {
        if (users[i].state != REDIR_USER_FREE && strcmp(users[i].address, address) == 0)
            return i;
        if (freed < 0 && users[i].state == REDIR_USER_FREE)
            freed = i;
    }
    int slot = freed;
    if (slot < 0) {
        // -1 tells the caller that the table is full and no slot is free.
        if (user_count >= REDIR_MAX_USERS)
            return -1;
        slot = user_count++;
    }
    RedirUser *u = &users[slot];
    memset(u, 0, sizeof(*u));
    snprintf(u->address, sizeof(u->address), "%s", address);
    u->state = REDIR_USER_ACTIVE;
    return slot;
}

static void redirRequestLogLine(const char *format, ...)
{
    if (redirRequestLog < 0)
        return;
    char line[REDIR_TEXT_LEN * 3];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so it is cut back to what the
    // buffer holds.
    if (n >= (int)sizeof(line))
        n = (int)sizeof(line) - 1;
    // one write per line: the threads' lines never interleave
    if (n > 0 && write(redirRequestLog, line, (size_t)n) != n)
        sgLogError("write to fplog failed, (fplog=%p)", (void *)(intptr_t)redirRequestLog);
}

static void redirShowMatch(int slot, int ms, const char *url, int kind, const char *rule_url, int line, int file,
                           int group)
{
    if (redirQuiet)
        return;
    char shown[REDIR_CONSOLE_URL + 1];
    // The URL is cut to 79 characters for the console; the request log gets it in full.
    snprintf(shown, sizeof(shown), "%s", url);
    char lead[32];
    if (ms)
        snprintf(lead, sizeof(lead), "%i%i", slot, ms);
    else
        snprintf(lead, sizeof(lead), "%i", slot);
    if (kind == 0) {
        printf("n%s %s\n", lead, shown);
    } else {
        // Kinds above 16 come from rbblack. Kind 18, for example, gives base 2, the letter S, and
        // a red URL.
        const int black = kind > 16;
        const int base = black ? kind - 16 : kind;
        static const char *const letters[] = {"", "\033[1;37;40mB", "\033[1;33;40mS", "\033[1;32;40mE"};
        printf("%s%s%s%s %s (%i,%i,%i)\033[0;37;40m\n", letters[base], lead, black ? "\033[1;31;40m" : " ",
               shown, rule_url, line, file, group);
    }
    fflush(stdout);
}

int MatchRequest(const RedirRequest *req, char *answer, size_t answer_len, int slot, int client_logic,
                 int *group, int *kind)
{
    *group = 0;
    *kind = 0;
    answer[0] = '\0';
    const time_t now = redirNow();
    int h = 0, day = 0;
    redirLocal(now, &h, &day);
    RedirUser *u = nullptr;
    if (client_logic) {
        // The lock is released before the rules are searched and taken again for the counting. The
        // pointer u is kept across that gap, so the caller must hold redirRulesLock shared to stop
        // a flush from clearing the table meanwhile.
        std::unique_lock<std::mutex> guard(users_lock);
        const int at = FindRedirUser(req->client_addr);
        if (at < 0) {
            // Released before exit, because an exit handler that takes users_lock, as
            // ServerExitHandler does, would otherwise wait forever.
            guard.unlock();
            sgLogError("no space for users, increase MAX_USERS > %i, Exit", REDIR_MAX_USERS);
            exit(2);
        }
        u = &users[at];
        RedirHourCounts *c = &u->hours[h];
        int banned = 0, newly = 0;
        // Each ban served in this hour raises the limit by one more portion. With a maximum of 10,
        // the ban starts once 11 hits are counted; after one served ban it takes 21. A new hour
        // has its own counts, so a ban does not carry over into it.
        if (c->black_redirs > (c->bans + 1) * redirConfig.MaxHitsPerHourBlack_List) {
            // With a wait of 5 minutes, the first ban lasts 5 minutes and the next one in the same
            // hour 7. Time runs from the last counted request: refused requests return before
            // u->last is set, so retrying does not prolong the ban.
            if (now - u->last < (time_t)(redirConfig.Wait_minBlack_List + 2 * c->bans) * 60) {
                // True only on the step from active to banned, so the log lines and the beep come
                // once per ban and not for each refused request.
                newly = u->state == REDIR_USER_ACTIVE;
                banned = 1;
                u->state = REDIR_USER_BANNED;
            } else {
                u->state = REDIR_USER_ACTIVE;
                c->bans++;
            }
        } else {
            u->state = REDIR_USER_ACTIVE;
        }
        if (banned) {
            const char *word = redirConfig.nWaitUrls > 0 ? redirConfig.WaitUrlBlack_List[wait_index] : "";
            if (redirConfig.nWaitUrls > 0)
                wait_index = (wait_index + 1) % redirConfig.nWaitUrls;
            // A full address is used as it stands; any other entry is taken relative to
            // BaseRedirUrl.
            if (strstr(word, "http://"))
                snprintf(answer, answer_len, "%s", word);
            else
                snprintf(answer, answer_len, "%s/%s", redirConfig.BaseRedirUrl, word);
            *kind = -1;
            const char *who = u->name[0] ? u->name : u->address;
            // Copied while the lock is held, since the text is used after its release and the
            // entry belongs to the shared table.
            char who_copy[sizeof(u->address) + sizeof(u->name)];
            snprintf(who_copy, sizeof(who_copy), "%s", who);
            guard.unlock();
            if (newly) {
                redirRequestLogLine("X %s \n", who_copy);
                if (!redirQuiet)
                    kotrBeep(500, 20);
                sgLogError("User %s banned", who_copy);
                if (!redirQuiet) {
                    printf("\033[1;31;40mXXX %s \n\033[0;37;40m", who_copy);
                    fflush(stdout);
                }
            }
            return 1;
        }
    }

    char normalized[REDIR_TEXT_LEN];
    // The request is const, so NormalizeUrl gets a copy of its own to work on.
    snprintf(normalized, sizeof(normalized), "%s", req->decoded_url);
    const char *key = NormalizeUrl(normalized);
    const uint64_t t0 = kotrMsec();
    int index = -1;
    int found = MatchRuleSet(&rd, &redirConfig, key, answer, answer_len, &index);
    const RedirRuleSet *set = &rd;
    // rd has precedence: rbblack is searched only when rd found nothing. Adding 16 keeps its
    // results 1 to 3 apart, as 17 to 19.
    if (found) {
        *kind = found;
    } else if ((found = MatchRuleSet(&rbblack, &redirConfig, key, answer, answer_len, &index)) != 0) {
        *kind = found + 16;
        set = &rbblack;
    }
    const RedirRuleEntry *e = nullptr;
    if (found) {
        // The index counts within one table, so the table must be picked from the same result
        // before the entry is read.
        const int table = found == 1 ? REDIR_BEGIN : found == 2 ? REDIR_ANY : REDIR_END;
        e = &set->table[table].entries[index];
        *group = e->group;
    }
    // Without client logic the call ends here, leaving the client table, slot counters, request
    // log and console untouched.
    if (!client_logic)
        return found ? 1 : 0;
    const int ms = (int)(kotrMsec() - t0);
    {
        std::lock_guard<std::mutex> guard(users_lock);
        RedirHourCounts *c = &u->hours[h];
        c->requests++;
        // Only hits from rbblack add to black_redirs, so redirects by rd never lead to a ban.
        if (found && set == &rd)
            c->rule_redirs++;
        else if (found)
            c->black_redirs++;
        u->last = now;
    }
    if (slot >= 0 && slot < REDIR_PIPE_SLOTS)
        for (auto &counter : redirSlotCounts[slot])
            counter++;
    if (e) {
        static const char letters[] = "?BSE";
        redirRequestLogLine("%c %s  %s  %s %i (%i,%i,%i)\n", letters[found], req->received_url, e->url,
                            req->client_addr, ms, e->line, e->file, e->group);
        redirShowMatch(slot, ms, req->received_url, *kind, e->url, e->line, e->file, e->group);
    } else {
        redirRequestLogLine("n %s %i\n", req->received_url, ms);
        redirShowMatch(slot, ms, req->received_url, 0, "", 0, 0, 0);
    }
    return found ? 1 : 0;
}

// Address characters only: the name becomes part of a file name.
static int redirAddressOnly(const char *text)
{
    return text[0] != '\0' && text[0] != '.' &&
           strspn(text, "0123456789abcdefABCDEF.:") == strlen(text);
}

// Reads flush_day and flush_hour as the start of the period, so the caller holds users_lock and
// must not move them on before all clients are written.
void WriteUserLog(const RedirUser *user)
{
    int any = 0;
    for (const RedirHourCounts &c : user->hours)
        any |= c.requests > 0;
    if (!any)
        return;
    const char *who = user->name[0] ? user->name : user->address;
    if (!redirAddressOnly(who)) {
        sgLogError("client log for '%s' not written: not an address", who);
        return;
    }
    char path[REDIR_ADDR_LEN + 64];
    snprintf(path, sizeof(path), "%s%s.log", REDIR_CLIENT_LOG_DIR, who);
    FILE *fp = fopen(path, "a");
    if (!fp)
        return;
    fprintf(fp, "Day=%i, Hour=%i\n", flush_day, flush_hour);
    for (int i = 0; i < 24; i++) {
        // Starts at the flush hour and wraps at midnight. With day 12 and hour 9, hours 9 to 23
        // are written as day 12 and hours 0 to 8 as day 13.
        const int hour = (flush_hour + i) % 24;
        const RedirHourCounts &c = user->hours[hour];
        if (c.requests == 0)
            continue;
        fprintf(fp, "%i %i %i %i %i %i\n", hour < flush_hour ? flush_day + 1 : flush_day, hour, c.requests,
                c.rule_redirs, c.black_redirs, c.bans);
    }
    fclose(fp);
}

void DailyUserFlush(void)
{
    const time_t now = redirNow();
    int hour, day;
    redirLocal(now, &hour, &day);
    {
        std::lock_guard<std::mutex> guard(users_lock);
        if (flush_hour < 0) {
            flush_hour = hour;
            flush_day = day;
            flush_since = now;
            return;
        }
        // once a day at the hour of the first request, or on the first
        // request after a whole day went by without one at that hour
        const int due = (hour == flush_hour && day != flush_day) || now - flush_since >= REDIR_DAY_SECONDS;
        if (!due || flush_running)
            return;
        // users_lock has to be let go before redirRulesLock is awaited, and this flag covers the
        // gap: other threads return instead of starting a second flush.
        flush_running = 1;
    }
    // Waits until every shared holder is done, so the caller must not hold this lock itself.
    std::unique_lock<std::shared_mutex> alone(redirRulesLock);
    if (!redirQuiet)
        kotrBeep(1000, 30);
    std::lock_guard<std::mutex> guard(users_lock);
    for (int i = 0; i < user_count; i++)
        if (users[i].state != REDIR_USER_FREE)
            WriteUserLog(&users[i]);
    memset(users, 0, sizeof(users));
    user_count = 0;
    flush_day = day;
    flush_hour = hour;
    flush_since = now;
    flush_running = 0;
}

void ServerExitHandler(void)
{
    // The totals cover only the time since the last flush, which empties the table.
    int hits = 0, redirs = 0, black = 0, bans = 0;
    {
        std::lock_guard<std::mutex> guard(users_lock);
        for (int i = 0; i < user_count; i++) {
            if (users[i].state == REDIR_USER_FREE)
                continue;
            for (const RedirHourCounts &c : users[i].hours) {
                hits += c.requests;
                redirs += c.rule_redirs;
                black += c.black_redirs;
                bans += c.bans;
            }
            WriteUserLog(&users[i]);
        }
    }
    if (redirRequestLog >= 0) {
        sgLogError("KOTR stop, %i hits, %i redirs, %i pornoredirs, %i banned", hits, redirs, black, bans);
        close(redirRequestLog);
        redirRequestLog = -1;
    }
    namedLockRelease("\\SEM32\\KOTRserver");
}
