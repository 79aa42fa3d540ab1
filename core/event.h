// Timed callbacks run by the main loop.
#pragma once

struct Packer;

typedef void EVH(void *arg);

void eventAdd(const char *name, EVH *func, void *arg, double when, int weight);
void eventAddJittered(const char *name, EVH *func, void *arg, double when, int weight);
void eventRun(void);
int eventMsecToNext(void);
void eventDelete(EVH *func, void *arg);
int eventIsQueued(EVH *func, void *arg);
void eventSetup(void);
// Drops every queued event, unlocking its argument.
void eventFreeMemory(void);
// The "events" page.
void eventDump(Packer *p);
