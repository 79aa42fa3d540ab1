/*
 * Keeps timed callbacks in one list sorted by due time and runs them from its head. Due times are
 * absolute seconds on the scale of current_dtime, so that clock must be kept up to date by the
 * caller of eventRun. A queued event holds a lock on its argument, if it has one, and gives it
 * back when it is run, deleted or dropped. last_added only shortens the search for the place of a
 * new event and is cleared when that event leaves the list.
 */
#include "core/event.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/tools.h"
#include "http/cache_manager.h"

#include <cstdlib>

struct event {
    EVH *func;
    void *arg;
    const char *name;
    // Absolute: current_dtime at insertion plus the delay.
    double when;
    event *next;
    int weight;
    // The value of run_id at insertion, by which eventRun knows the events added by its own
    // callbacks.
    long long id;
};

static void eventInsert(const char *name, EVH *func, void *arg, double when, int weight);
static void eventForget(const event *ev);

static event *tasks = nullptr;
static event *last_added = nullptr;  // still queued, or none
static const char *last_event_ran = nullptr;
static long long run_id = 0;  // one per run of due events, past 2^31 in a long run

static void eventInsert(const char *name, EVH *func, void *arg, double when, int weight)
{
    memDataInit(MEM_EVENT, sizeof(event));
    event *ev = (event *)memAllocByType(MEM_EVENT);
    ev->func = func;
    ev->arg = arg ? arg : nullptr;
    ev->name = name;
    ev->when = current_dtime + when;
    ev->weight = weight;
    ev->id = run_id;
    if (arg)
        cbdataLock(arg);
    debug(41, 7)("eventAdd: Adding '%s', in %f seconds\n", name, when);
    // before the first later event, so equal times keep insertion order;
    // the walk starts at the last event added when that one is not later,
    // as every event before it is not later either (a run of events due
    // now is not walked again for each one added)
    event **E = &tasks;
    if (last_added && last_added->when <= ev->when)
        E = &last_added->next;
    for (; *E; E = &(*E)->next) {
        if ((*E)->when > ev->when)
            break;
    }
    ev->next = *E;
    *E = ev;
    last_added = ev;
}

// An event leaves the queue: the insertion's starting point must not be it.
static void eventForget(const event *ev)
{
    if (ev == last_added)
        last_added = nullptr;
}

void eventAdd(const char *name, EVH *func, void *arg, double when, int weight)
{
    eventInsert(name, func, arg, when, weight);
}

void eventAddJittered(const char *name, EVH *func, void *arg, double when, int weight)
{
    double delay = when;
    if (delay >= 3.0) {
        const double two_third = (2.0 * delay) / 3.0;
        // Dividing by RAND_MAX + 1 keeps the factor below 1, so a delay of 30 becomes 20 up to
        // just under 40. Delays under 3 seconds are left as they are.
        delay = two_third + (((double)rand() / ((double)RAND_MAX + 1.0)) * two_third);
    }
    eventInsert(name, func, arg, delay, weight);
}

// Removes the first event that matches both func and arg; a second one like it stays queued.
// Finding none is reported through warnOrDump.
void eventDelete(EVH *func, void *arg)
{
    for (event **E = &tasks; *E; E = &(*E)->next) {
        event *ev = *E;
        if (ev->func != func || ev->arg != arg)
            continue;
        *E = ev->next;
        eventForget(ev);
        if (ev->arg)
            cbdataUnlock(ev->arg);
        memFreeByType(ev, MEM_EVENT);
        return;
    }
    warnOrDump("eventDelete: event not found");
}

void eventRun(void)
{
    int weight = 0;
    if (!tasks)
        return;
    if (tasks->when > current_dtime)
        return;
    run_id++;
    debug(41, 5)("eventRun: RUN ID %lld\n", run_id);
    // Stops at the first event not yet due, at one added during this run, so that a callback
    // adding itself with no delay cannot hold the loop, or after an event with a weight other than
    // 0.
    while (tasks && tasks->when <= current_dtime && tasks->id != run_id && weight == 0) {
        event *ev = tasks;
        tasks = ev->next;
        eventForget(ev);
        int valid = 1;
        if (ev->arg) {
            valid = cbdataValid(ev->arg);
            cbdataUnlock(ev->arg);
        }
        if (valid) {
            last_event_ran = ev->name;
            debug(41, 5)("eventRun: Running '%s', id %lld\n", ev->name, ev->id);
            // Copied out because the record is freed before the call. The event is off the list by
            // then too, so the callback may add and delete events freely.
            EVH *func = ev->func;
            void *arg = ev->arg;
            weight += ev->weight;
            memFreeByType(ev, MEM_EVENT);
            func(arg);
        } else {
            memFreeByType(ev, MEM_EVENT);
        }
    }
}

// Gives 10 for an empty queue and a negative number when the head is overdue. Fractions are cut:
// 15.6 ms gives 15.
int eventMsecToNext(void)
{
    if (!tasks)
        return 10;
    return (int)((tasks->when - current_dtime) * 1000);
}

int eventIsQueued(EVH *func, void *arg)
{
    for (const event *ev = tasks; ev; ev = ev->next) {
        if (ev->func == func && ev->arg == arg)
            return 1;
    }
    return 0;
}

void eventSetup(void)
{
    memDataInit(MEM_EVENT, sizeof(event));
    cachemgrRegister("events", "Event Queue", cachemgrPackerPage<eventDump>, 0, 1);
}

void eventFreeMemory(void)
{
    last_added = nullptr;
    while (tasks) {
        event *ev = tasks;
        tasks = ev->next;
        if (ev->arg)
            cbdataUnlock(ev->arg);
        memFreeByType(ev, MEM_EVENT);
    }
}

void eventDump(Packer *p)
{
    if (last_event_ran)
        packerFormat(p, "Last event to run: %s\n\n", last_event_ran);
    packerFormat(p, "%s\t%s\t%s\t%s\n", "Operation", "Next Execution", "Weight",
                 "Callback Valid?");
    for (const event *e = tasks; e; e = e->next) {
        packerFormat(p, "%s\t%f seconds\t%d\t%s\n", e->name, e->when - current_dtime, e->weight,
                     e->arg ? (cbdataValid(e->arg) ? "yes" : "no") : "N/A");
    }
}
