// KOTRSERVER: the URL filter behind the proxy's redirector. One process per
// user and runtime folder serves every KOREDIR over the named pipe
// "\PIPE\KOTR", one thread per connected client, and ends once the last
// client has gone. "-r" and "-m" only rewrite the rule files.
#include "helpers/redirector/redir_lib.h"
#include "helpers/redirector/redir_match.h"
#include "helpers/redirector/redir_rewrite.h"
#include "helpers/redirector/redir_rules.h"
#include "platform/CommandPipe.h"
#include "platform/errors.h"
#include "helpers/redirector/kotr_os.h"
#include "platform/queue.h"
#include "platform/runtime.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unistd.h>

#define KOTR_VERSION "0.12"
// KOREDIR defines this name and the next one again, and both sides must agree: it opens the pipe
// by the first and tests the second to learn whether a server runs.
#define KOTR_PIPE_NAME "\\PIPE\\KOTR"
#define KOTR_SEM_NAME "\\SEM32\\KOTRserver"
#define KOTR_QUEUE_NAME "\\QUEUES\\KOTR_QUEUE"
#define KOTR_RULES_FILE "KOTR/redir.rules"
#define KOTR_REQUEST_LOG "KOTR/redir.log"
#define KOTR_THREAD_STACK 85248
// KOREDIR's longest line is 4095 characters plus the terminator, so it just fits.
#define KOTR_BODY_MAX 4096
#define KOTR_GROUP_REPLY 40
#define KOTR_RELOAD_CHECK_MSEC 100
#define KOTR_PRIORITY_RAISE 15

// The pipe threads' slots, guarded by slot_lock.
struct KotrSlots {
    long tid[REDIR_PIPE_SLOTS];  // -1 free, 0 reserved for a thread starting
    // Set by the slot's own thread, mostly without slot_lock, hence atomic.
    std::atomic<int> busy[REDIR_PIPE_SLOTS];
    // Where the next search begins. It is only a hint: with every slot taken it names a taken one,
    // and kotrFirstFree checks anyway.
    int next_free;
    // Counts the listener too, while connected counts only threads whose client has passed the
    // handshake.
    int threads;
    int connected;
    int listening;     // a thread waits for a client
    // Set with the first client and never cleared, so the main thread can't miss a client that
    // came and went between two looks.
    int has_connected;
};

static void ClientPipeThread(void *arg);
static void ProcessRedirLine(char *line, char *answer, size_t answer_len, int slot);
static void ProcessCheckQueued(char *url, int slot, int *kind, int *group);
static void PrintStatistics(void);
static void CheckSingleInstance(void);
static void CreateRequestQueue(void);
static int IsMyQueueTurn(int slot);
static void kotrReloadIfChanged(void);
static int kotrStartListener(void);
static int kotrFirstFree(int from);
static int kotrServeMessage(CommandPipe *pipe, const PipeMsgHeader *h, int slot);
static uint32_t kotrReadBody(CommandPipe *pipe, int32_t length, char *buf, uint32_t size);
static void kotrSpinTake(std::atomic<int> *lock);
static void kotrSpinRelease(std::atomic<int> *lock);
static void kotrUsage(void);
static void kotrRefusal(const char *name, unsigned uid);
static int kotrSlotsRead(const int *field);

static KotrSlots slots;
static std::atomic<int> slot_lock{0};
// Guards the request count and is also the gate at which type-2 requests notice that they must
// queue.
static std::atomic<int> active_lock{0};
static int active_requests = 0;  // under active_lock
// Holds slot numbers alone, without data: the order of the entries is the whole message.
static Os2Queue *request_queue = nullptr;

// Statistics of the main thread.
static int up_sec = 0, up_min = 0, up_hour = 0;
// The total of the last second shows whether anything happened since; the maxima run from the
// start of the server.
static int prev_total = 0, prev_minute = 0, prev_hour = 0, max_hour = 0, max_minute = 0;

// One number of the slot table, read under its lock.
static int kotrSlotsRead(const int *field)
{
    // Not to be called with slot_lock held: the lock is not recursive, and the thread would wait
    // for itself.
    kotrSpinTake(&slot_lock);
    const int value = *field;
    kotrSpinRelease(&slot_lock);
    return value;
}

static void kotrSpinTake(std::atomic<int> *lock)
{
    // The exchange returns the old value: 0 means the lock was free and is now ours, 1 that
    // another thread has it. Sleeping a millisecond between tries leaves the processor to the
    // holder.
    while (lock->exchange(1) == 1)
        kotrSleep(1);
}

static void kotrSpinRelease(std::atomic<int> *lock)
{
    lock->store(0);
}

static void kotrRefusal(const char *name, unsigned uid)
{
    sgLogError("pipe %s refused a client of user %d", name, (int)uid);
}

static void kotrUsage(void)
{
    printf("KOTRserver vers %s\n", KOTR_VERSION);
    printf("Usage:\n");
    printf("KOTRserver\t\tor\n");
    printf("KOTRserver -r [-c]\tfor rules rewrite\n");
    printf("KOTRserver -m newdomain [-c]\tfor merge with new domains file\n");
    printf("\t\t[-c]\toptional compress\n");
}

// Of two servers started at nearly the same time, the one that finds the lock taken (rc 1) ends
// here, before it touches queue, pipe or log. The clients that started it then reach the other one
// by the pipe name.
static void CheckSingleInstance(void)
{
    const char *why = nullptr;
    const int rc = namedLockCreate(KOTR_SEM_NAME, &why);
    if (rc == 1) {
        printf("KOTR already running\n");
        exit(1);
    }
    if (rc != 0) {
        printf("DosCreateMutexSem error: return code = %u\n", (unsigned)ERROR_ACCESS_DENIED);
        fprintf(stderr, "%s\n", why ? why : "");
        exit(1);
    }
    redirConsole("Semaphore owned by PID %u, TID %u.", (unsigned)getpid(), (unsigned)kotrThreadId());
    redirConsole("  Request count is %u.\n", 1u);
}

static void CreateRequestQueue(void)
{
    const int rc = queueCreate(&request_queue, KOTR_QUEUE_NAME, nullptr);
    if (rc != 0)
        printf("DosCreateQueue error: return code = %d\n", rc);
}

// The caller holds active_lock, so no other waiter can come between the peek and the read. With
// entries 5 and 2 in the queue, slot 2 gets 0 until slot 5 has removed its own entry. A peek that
// fails counts as a turn, as there is then no entry to wait behind.
static int IsMyQueueTurn(int slot)
{
    unsigned long request = 0;
    size_t length = 0;
    void *address = nullptr;
    if (queuePeek(request_queue, &request, &length, &address) != 0)
        return 1;
    if ((int)request != slot)
        return 0;
    queueRead(request_queue, &request, &length, &address, 0);
    return 1;
}

// A changed rules file is read again once no request is being matched.
static void kotrReloadIfChanged(void)
{
    if (!FileChanged(KOTR_RULES_FILE, KOTR_RELOAD_CHECK_MSEC))
        return;
    // Waits for every holder of the shared lock, so a caller must not hold it already. Both
    // request paths therefore call this before they lock the rules for matching.
    std::unique_lock<std::shared_mutex> alone(redirRulesLock);
    if (!redirQuiet)
        kotrBeep(1000, 30);
    ReadRulesFile(&redirConfig, KOTR_RULES_FILE, nullptr);
}

// Answers one request line. The answer stays empty when the line can't be parsed or no rule
// matches, which KOREDIR passes on as an empty line. The rules are held shared, so lines of
// several clients are matched at once while a reload waits.
static void ProcessRedirLine(char *line, char *answer, size_t answer_len, int slot)
{
    kotrReloadIfChanged();
    answer[0] = '\0';
    {
        std::shared_lock<std::shared_mutex> matching(redirRulesLock);
        // Held just for the count, not for the match, so that other requests are not held up by
        // this one.
        kotrSpinTake(&active_lock);
        active_requests++;
        kotrSpinRelease(&active_lock);
        // the record is large: not on a pipe thread's stack
        std::unique_ptr<RedirRequest> parsed(new RedirRequest);
        RedirRequest &req = *parsed;
        char copy[KOTR_BODY_MAX + 1];
        // ParseRequestLine gets the line itself, writable, so the text for the error message is
        // saved first.
        snprintf(copy, sizeof(copy), "%s", line);
        if (!ParseRequestLine(line, &req)) {
            sgLogError("error parsing velko line: %s", copy);
        } else {
            char url[REDIR_TEXT_LEN];
            int group = 0, kind = 0;
            if (MatchRequest(&req, url, sizeof(url), slot, 1, &group, &kind)) {
                // "URL addr/name user method", the proxy's own line form
                std::string line_out = std::string(url) + " " + req.client_addr + "/" +
                                       (req.client_name[0] ? req.client_name : "-") + " " +
                                       (req.user[0] ? req.user : "-") + " " + req.method;
                // a cut answer still begins with the whole URL, or says nothing
                if (line_out.size() >= answer_len)
                    line_out.resize(strlen(url) < answer_len ? strlen(url) : 0);
                // The size is below answer_len by now, so the terminator fits too. With room for
                // 100 bytes, a 120-character line with a 40-character URL is cut to those 40, and
                // a URL of 100 characters gives an empty answer.
                memcpy(answer, line_out.c_str(), line_out.size() + 1);
            }
        }
        kotrSpinTake(&active_lock);
        active_requests--;
        kotrSpinRelease(&active_lock);
    }
    // Comes after the block, with the rules lock released and the request counted off.
    DailyUserFlush();
}

// Checks a bare URL for a type-2 request and returns kind and group instead of an answer line. The
// exchange below either takes active_lock at once, when it was free, or sends the request to the
// queue.
static void ProcessCheckQueued(char *url, int slot, int *kind, int *group)
{
    kotrReloadIfChanged();
    // Type-2 requests that meet a busy count wait their turn in arrival order.
    if (active_lock.exchange(1) == 1) {
        redirConsole("AddToQueue %i\n", slot);
        const int rc = queueWrite(request_queue, (unsigned long)slot, 0, nullptr, 0);
        if (rc != 0)
            printf("DosWriteQueue error: return code = %ld", (long)rc);
        for (;;) {
            // The lock is taken for each look at the queue and kept on leaving the loop, so the
            // turn and the lock come together. It is let go between looks, or the current holder's
            // successors could not move on.
            kotrSpinTake(&active_lock);
            if (IsMyQueueTurn(slot))
                break;
            kotrSpinRelease(&active_lock);
            kotrSleep(1);
        }
    }
    // Both ways here arrive holding active_lock.
    active_requests++;
    kotrSpinRelease(&active_lock);
    {
        std::shared_lock<std::shared_mutex> matching(redirRulesLock);
        std::unique_ptr<RedirRequest> parsed(new RedirRequest());
        RedirRequest &req = *parsed;
        // The copies below write no terminator, so they rely on the record starting out zeroed,
        // and one byte is left over for it.
        const size_t n = strnlen(url, sizeof(req.decoded_url) - 1);
        memcpy(req.decoded_url, url, n);
        memcpy(req.received_url, url, n);
        char answer[REDIR_TEXT_LEN];
        MatchRequest(&req, answer, sizeof(answer), slot, 0, group, kind);
    }
    kotrSpinTake(&active_lock);
    active_requests--;
    kotrSpinRelease(&active_lock);
}

// The bytes of a body: at most size - 1 kept, the rest of the message
// dropped, always terminated.
static uint32_t kotrReadBody(CommandPipe *pipe, int32_t length, char *buf, uint32_t size)
{
    buf[0] = '\0';
    if (length <= 0)
        return 0;
    // With a buffer of 4097 bytes, a body of 5000 gives 4096 here, and the loop below drains the
    // other 904. Left in the pipe, they would be taken for the next header.
    uint32_t want = (uint32_t)length < size - 1 ? (uint32_t)length : size - 1;
    uint32_t got = 0;
    int rc = pipe->read(buf, want, &got);
    while (rc == ERROR_MORE_DATA) {
        char sink[1024];
        uint32_t n;
        rc = pipe->read(sink, sizeof(sink), &n);
    }
    buf[got] = '\0';
    // The count includes a terminator the client sent: KOREDIR's "abc" comes as 4 bytes.
    return got;
}

// Reads the body that belongs to the header, if its type has one, and writes the reply. Returns 1
// to go on, 0 when the client takes its leave with type 0, and -1 when a reply could not be
// written; the thread ends on the last two.
static int kotrServeMessage(CommandPipe *pipe, const PipeMsgHeader *h, int slot)
{
    char body[KOTR_BODY_MAX + 1];
    switch (h->type) {
    case 0:
        return 0;
    case 1: {
        kotrReadBody(pipe, h->value, body, sizeof(body));
        char answer[REDIR_TEXT_LEN];
        ProcessRedirLine(body, answer, sizeof(answer), slot);
        // An empty answer still goes out, as length 1 with just the terminator, because the client
        // waits for a reply to each line.
        const uint32_t len = (uint32_t)strlen(answer) + 1;
        PipeMsgHeader reply = {1, (int32_t)len};
        if (SendCmdToServer(pipe, &reply) != 0 || pipeWrite(pipe, answer, len) != 0)
            return -1;
        return 1;
    }
    case 2: {
        const uint32_t got = kotrReadBody(pipe, h->value, body, sizeof(body));
        int kind = 0, group = 0;
        ProcessCheckQueued(body, slot, &kind, &group);
        // Two headers go back: the first gives the number of bytes read, the second uses its type
        // and value fields to carry kind and group.
        PipeMsgHeader reply = {2, (int32_t)got};
        PipeMsgHeader result = {kind, group};
        if (SendCmdToServer(pipe, &reply) != 0 || SendCmdToServer(pipe, &result) != 0)
            return -1;
        return 1;
    }
    case 3: {
        char name[KOTR_GROUP_REPLY];
        // All 40 bytes are sent whatever the name's length, so the unused ones must be defined. A
        // longer name is cut to 39 characters.
        memset(name, 0, sizeof(name));
        {
            // The name is copied while the rules are held, since a reload could change it; the
            // pipe is written after the lock is gone.
            std::shared_lock<std::shared_mutex> reading(redirRulesLock);
            snprintf(name, sizeof(name), "%s", redirGroupName(h->value));
        }
        PipeMsgHeader reply = {3, h->value};
        if (SendCmdToServer(pipe, &reply) != 0 || pipeWrite(pipe, name, sizeof(name)) != 0)
            return -1;
        return 1;
    }
    default:
        // An unknown type gets no reply, and the client stays connected.
        return 1;
    }
}

// Called under slot_lock.
static int kotrFirstFree(int from)
{
    // Goes once round the table: from slot 3 it looks at 3, 4 and so on to the last, then at 0, 1
    // and 2.
    for (int i = 0; i < REDIR_PIPE_SLOTS; i++) {
        const int s = (from + i) % REDIR_PIPE_SLOTS;
        if (slots.tid[s] == -1)
            return s;
    }
    return -1;
}

// A listener on the next free slot; called under slot_lock. 0 when every
// slot is taken: the next slot to free starts one.
static int kotrStartListener(void)
{
    const int slot = kotrFirstFree(slots.next_free);
    if (slot < 0)
        return 0;
    // Reserves the slot, so that no search finds it free. The caller keeps slot_lock until the
    // real value is stored, and the new thread needs that lock before it can give the slot back,
    // so the store can't overwrite a later -1.
    slots.tid[slot] = 0;
    slots.listening = 1;
    const long tid = kotrThreadStart(ClientPipeThread, (void *)(intptr_t)slot, KOTR_THREAD_STACK);
    if (tid < 0) {
        slots.tid[slot] = -1;
        slots.listening = 0;
        return 0;
    }
    slots.tid[slot] = tid;
    slots.threads++;
    const int next = kotrFirstFree(slot);
    slots.next_free = next >= 0 ? next : slot;
    return 1;
}

// The life of one client's thread: create a pipe instance, wait for a client, greet it, start the
// next listener, serve messages until the client goes, then free the slot. One thread at a time
// listens, and it hands that role on as soon as its own client is accepted.
static void ClientPipeThread(void *arg)
{
    const int slot = (int)(intptr_t)arg;
    kotrThreadLeaveSignals();
    redirConsole("Start thread %i \n", slot);
    sgLogError("Start thread %i", slot);
    kotrSleep(30);

    CommandPipe pipe;
    snprintf(pipe.name, sizeof(pipe.name), "%s", KOTR_PIPE_NAME);
    pipe.open_mode = PIPE_OPEN_MODE_SERVER;
    pipe.pipe_mode = PIPE_PIPE_MODE_SERVER;
    pipe.side = PIPE_SIDE_SERVER;
    int rc = pipe.create();
    if (rc != NO_ERROR) {
        redirConsole("Error pipe creating  %s rc=%i%s", pipe.name, rc,
                    rc == ERROR_INVALID_PARAMETER ? "(INVALID PARAMETER)" : "");
        sgLogError("Error pipe creating %s rc=%i", pipe.name, rc);
        exit(1);
    }
    rc = pipe.connect();
    if (rc != NO_ERROR) {
        sgLogError("Error connectint pipe rc=%i, exit", rc);
        exit(1);
    }
    // The server's half of the handshake, by hand, to show the greeting.
    char greeting[PIPE_HANDSHAKE_LEN + 1] = {0};
    uint32_t n = 0, avail = 0, state = 0;
    // The timeout bounds the wait for a client that connects and says nothing; having no data is
    // then treated as a timeout error.
    rc = pipe.peek((int)pipe.timeout, &avail, &state);
    if (rc == NO_ERROR && avail > 0)
        rc = pipe.read(greeting, PIPE_HANDSHAKE_LEN, &n);
    else
        rc = ERROR_SEM_TIMEOUT;
    redirConsole("Сеpвеp handshake <- %s\n", greeting);
    if (rc != NO_ERROR || n != PIPE_HANDSHAKE_LEN || strncmp(greeting, pipeGreeting, PIPE_HANDSHAKE_LEN) != 0 ||
        pipe.write(pipeGreetingAnswer, PIPE_HANDSHAKE_LEN, &n) != NO_ERROR) {
        sgLogError("Error HandShake pipe rc=%i, exit", rc != NO_ERROR ? rc : PIPE_HANDSHAKE_MISMATCH);
        exit(1);
    }
    redirConsole("Сеpвеp handshake -> %s\n", pipeGreetingAnswer);

    // The client is counted and the listener replaced under one lock, so nobody sees the table
    // between the two. When all slots are taken no listener starts, and listening stays 0 for the
    // next ending thread to notice.
    kotrSpinTake(&slot_lock);
    slots.connected++;
    slots.has_connected = 1;
    slots.listening = 0;
    kotrStartListener();
    slots.busy[slot] = 0;
    kotrSpinRelease(&slot_lock);
    kotrThreadPriority(KOTR_PRIORITY_RAISE);

    for (;;) {
        // Busy is 0 while the thread waits for a header and 1 while it serves a message, which
        // lets the statistics count working threads apart from idle clients.
        slots.busy[slot] = 0;
        rc = pipe.peek(-1, &avail, &state);
        if (rc != NO_ERROR)
            redirConsole("DosPeekNPipe error: error code = %u\n", (unsigned)rc);
        PipeMsgHeader h = {0, 0};
        // A peek can succeed on a pipe whose client has left, so the state is checked as well. The
        // code set here marks the ordinary end and spares the console an error message.
        if (rc == NO_ERROR && state != NP_STATE_CONNECTED)
            rc = ERROR_PIPE_NOT_CONNECTED;
        if (rc == NO_ERROR)
            rc = RecvCmdFromClient(&pipe, &h);
        if (rc != NO_ERROR) {
            if (rc != ERROR_PIPE_NOT_CONNECTED)
                redirConsole("Recv error=%i\n", rc);
            sgLogError("Recv error=%i, thread end", rc);
            break;
        }
        slots.busy[slot] = 1;
        if (kotrServeMessage(&pipe, &h, slot) <= 0)
            break;
    }

    slots.busy[slot] = 0;
    // The pipe instance is given up before the slot, so a new owner of the slot never overlaps
    // with it.
    pipe.disconnect();
    pipe.close();
    kotrThreadPriority(-KOTR_PRIORITY_RAISE);
    // The slot must be free before a listener is looked for, as it may be the only free one. From
    // the unlock on it can belong to a new thread, so this one must not touch its entries any
    // more.
    kotrSpinTake(&slot_lock);
    slots.threads--;
    slots.tid[slot] = -1;
    slots.next_free = slot;
    slots.connected--;
    // every slot was taken: this one listens again
    if (!slots.listening)
        kotrStartListener();
    kotrSpinRelease(&slot_lock);
    kotrSleep((unsigned)(2 * slot + 16));
}

// Called by the main thread about once a second; the uptime is the number of calls, not a clock
// reading. Nothing is shown during the first minute.
static void PrintStatistics(void)
{
    if (++up_sec == 60) {
        up_sec = 0;
        if (++up_min == 60) {
            up_min = 0;
            up_hour++;
        }
    }
    if (up_hour == 0 && up_min == 0)
        return;
    int total = 0, minute = 0, hour = 0, busy = 0, threads;
    kotrSpinTake(&slot_lock);
    threads = slots.threads;
    for (int i = 0; i < REDIR_PIPE_SLOTS && i < threads; i++)
        busy += slots.busy[i];
    kotrSpinRelease(&slot_lock);
    for (int i = 0; i < REDIR_PIPE_SLOTS && i < threads; i++) {
        total += redirSlotCounts[i][REDIR_SLOT_TOTAL];
        minute += redirSlotCounts[i][REDIR_SLOT_MINUTE];
        hour += redirSlotCounts[i][REDIR_SLOT_HOUR];
    }
    // The console line appears only after a second without new requests. Its first number averages
    // this minute so far with the last one: 20 and 40 give 30. The carriage return lets the next
    // line overwrite it.
    if (total == prev_total)
        redirConsole("%i, %i, %i %2i:%2i:%2i \r", (minute + prev_minute) / 2, prev_hour, total, up_hour, up_min,
                    up_sec);
    prev_total = total;
    if (hour > max_hour)
        max_hour = hour;
    if (minute > max_minute)
        max_minute = minute;
    // A minute is full. The maxima were updated above, before the counters are cleared, so the
    // last second counts too.
    if (up_sec == 0) {
        prev_minute = minute;
        for (auto &c : redirSlotCounts)
            c[REDIR_SLOT_MINUTE] = 0;
        if (up_min == 0) {
            char line[2048];
            // snprintf returns the length it wanted, not what it wrote, so n can pass the end of
            // the buffer; each later use checks it first.
            int n = snprintf(line, sizeof(line), "Hits:%i, hits/hour:%i (", total, hour);
            for (int i = 0; i < REDIR_PIPE_SLOTS && i < threads && n < (int)sizeof(line); i++)
                n += snprintf(line + n, sizeof(line) - (size_t)n, "%s%i", i ? ", " : "",
                              redirSlotCounts[i][REDIR_SLOT_HOUR].load());
            if (n < (int)sizeof(line))
                snprintf(line + n, sizeof(line) - (size_t)n, "),Max/h=%i, Max/min=%iact.threads %i", max_hour,
                         max_minute, busy);
            sgLogError("%s", line);
            for (auto &c : redirSlotCounts)
                c[REDIR_SLOT_HOUR] = 0;
            prev_hour = hour;
        }
    }
}

int main(int argc, char **argv)
{
    // Registered first, so that the rewrite modes and the error exits run it as well.
    atexit(ServerExitHandler);
    sgProgname = argv[0];
    redirQuiet = !isatty(STDERR_FILENO);
    // Counts only as the last argument and only after another one, so "-c" alone is not taken for
    // it.
    int compress = argc > 2 && strcmp(argv[argc - 1], "-c") == 0;
    // Rewrites the files and ends with status 2 without taking the single-instance lock, so it can
    // run beside a server.
    if (argc >= 2 && strcmp(argv[1], "-r") == 0 && (argc == 2 || (argc == 3 && compress))) {
        printf("Compress mode=%i\n", compress);
        OpenDefaultLog("kotr.log");
        ReadRulesFile(&redirConfig, KOTR_RULES_FILE, nullptr);
        RewriteRulesFile(KOTR_RULES_FILE, compress);
        RewriteListFile(redirConfig.BlackList, REDIR_FILE_BLACK, compress);
        if (redirConfig.UpdateBlack_List[0])
            RewriteListFile(redirConfig.UpdateBlack_List, REDIR_FILE_UPDATE, compress);
        exit(2);
    }
    if (argc >= 3 && strcmp(argv[1], "-m") == 0 && (argc == 3 || (argc == 4 && compress))) {
        OpenDefaultLog("kotr.log");
        // The new domains file is handed over as the third argument and is itself rewritten last,
        // after the rules and the lists.
        ReadRulesFile(&redirConfig, KOTR_RULES_FILE, argv[2]);
        RewriteRulesFile(KOTR_RULES_FILE, compress);
        RewriteListFile(redirConfig.BlackList, REDIR_FILE_BLACK, compress);
        if (redirConfig.UpdateBlack_List[0])
            RewriteListFile(redirConfig.UpdateBlack_List, REDIR_FILE_UPDATE, compress);
        RewriteListFile(argv[2], REDIR_FILE_MERGE, compress);
        exit(3);
    }
    if (argc > 1)
        kotrUsage();

    // Comes before everything that has a shared name, so a second server leaves the first one's
    // queue and log alone.
    CheckSingleInstance();
    CreateRequestQueue();
    // Set before the first listener exists, so no refusal goes unlogged.
    pipeRefusalHook = kotrRefusal;
    OpenDefaultLog("kotr.log");
    ReadRulesFile(&redirConfig, KOTR_RULES_FILE, nullptr);
    FileChanged(KOTR_RULES_FILE, 0);
    if (redirQuiet) {
        sgLogError("KOTR server %s started in detached mode", KOTR_VERSION);
    } else {
        sgLogError("KOTR server %s started", KOTR_VERSION);
        printf("KOTR server %s started\n", KOTR_VERSION);
    }
    redirRequestLog = open(KOTR_REQUEST_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    kotrSpinTake(&slot_lock);
    // Static storage starts as 0, which means reserved; without this loop no slot would be found
    // free and no listener would start.
    for (long &t : slots.tid)
        t = -1;
    slots.next_free = 0;
    kotrStartListener();
    kotrSpinRelease(&slot_lock);

    // Waits without limit for the first client, since a server just started has none and would
    // otherwise end at once.
    while (!kotrSlotsRead(&slots.has_connected))
        kotrSleep(1000);
    do {
        for (;;) {
            kotrSleep(1000);
            // A client counts only once its handshake is done. One still greeting when the server
            // ends sees the pipe go, and KOREDIR then starts a server and greets again.
            if (kotrSlotsRead(&slots.connected) <= 0)
                break;
            PrintStatistics();
        }
        redirConsole("Exitting...\n");
        // Gives a client that is just arriving half a second to be counted before the last look.
        kotrSleep(500);
        // a client that came in meanwhile is served on
    } while (kotrSlotsRead(&slots.connected) > 0);
    exit(0);
}
