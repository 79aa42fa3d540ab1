/*
 * Drives the timed event queue with a clock the tests set by hand, so due times are exact and
 * nothing sleeps. The callbacks append to one shared list, which shows what eventRun called and in
 * what order. The fixture sets up the memory, callback-data and event modules once, resets the
 * list and the clock before each test and empties the queue after it. One test checks a long mixed
 * sequence against a sorted model; the others use small queues with known answers.
 */
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/event.h"
#include "core/mem.h"
#include "core/tools.h"

#include <gtest/gtest.h>
#include <deque>
#include <string>
#include <vector>

namespace {

// Names pile up over several eventRun calls, so a test that wants one run's names alone must clear
// the list first.
std::vector<std::string> ran;
int CBDATA_EvTest = 0;

// The name is only borrowed: the string it points to must outlive the last run of its event.
struct EvArg {
    const char *name;
};

void record(void *arg)
{
    ran.push_back(arg ? ((EvArg *)arg)->name : "null");
}

void recordA(void *) { ran.push_back("A"); }
void recordB(void *) { ran.push_back("B"); }
void recordC(void *) { ran.push_back("C"); }

void readdSelf(void *)
{
    ran.push_back("self");
    // Due at once, while eventRun is still calling callbacks. A run that also took events added
    // during it would never end here.
    eventAdd("self", readdSelf, nullptr, 0.0, 0);
}

struct EventFixture : ::testing::Test {
    static void SetUpTestSuite()
    {
        memInit();
        cbdataInit();
        // Has to follow cbdataInit and come before the first cbdataAllocate with this type.
        CBDATA_EvTest = cbdataRegisterType(CBDATA_EvTest, "EvArg", sizeof(EvArg), nullptr);
        eventSetup();
    }
    void SetUp() override
    {
        ran.clear();
        // All delays and steps in the model test are multiples of 0.25, which a double holds
        // exactly at this size, so comparing times for equality is sound.
        current_dtime = 1000.0;
    }
    // Tests may leave events queued, as the self-adding one does; the next test relies on an empty
    // queue.
    void TearDown() override { eventFreeMemory(); }
    static void advance(double s) { current_dtime = current_dtime + s; }
};

TEST_F(EventFixture, EmptyQueueWaitsTenMilliseconds)
{
    EXPECT_EQ(eventMsecToNext(), 10);
    eventRun();
    EXPECT_TRUE(ran.empty());
}

TEST_F(EventFixture, DueOrderAndEqualTimesKeepInsertionOrder)
{
    eventAdd("c", recordC, nullptr, 2.0, 0);
    eventAdd("a", recordA, nullptr, 1.0, 0);
    eventAdd("b", recordB, nullptr, 1.0, 0);
    EXPECT_EQ(eventMsecToNext(), 1000);
    eventRun();
    EXPECT_TRUE(ran.empty()) << "nothing due yet";
    advance(1.5);
    // The event is due at 1001.0 and the clock stands at 1001.5.
    EXPECT_EQ(eventMsecToNext(), -500) << "overdue gives a negative wait";
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"A", "B"}));
    advance(1.0);
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"A", "B", "C"}));
}

// Adds at mixed delays (many equal ones, as copies queued in one pass),
// deletes and runs in between: the queue keeps due order, and equal times
// the order of adding, whichever event was added last and whether it left.
TEST_F(EventFixture, MixedAddsDeletesAndRunsKeepDueOrder)
{
    struct Queued {
        double when;
        EvArg *arg;
    };
    std::vector<Queued> model;  // the expected queue, in order
    std::vector<EvArg *> args;
    // A short string may keep its characters inside the object, so a vector that moved its
    // elements would leave the name pointers dangling.
    std::deque<std::string> names;  // stays where it is as it grows
    const double delays[] = {0.0, 0.0, 0.0, 1.0, 0.5, 0.0, 2.0, 0.0};
    // A fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
    unsigned seed = 7;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        // The high bits are used because the low bits of such a generator repeat after short
        // periods.
        return (seed >> 16) % n;
    };
    for (int i = 0; i < 300; i++) {
        // 0 to 6 adds, 7 and 8 delete, 9 advances and runs. With an empty model 7 and 8 also run,
        // so there is always a victim to pick.
        const unsigned op = next(10);
        if (op < 7) {
            EvArg *a = (EvArg *)cbdataAllocate(CBDATA_EvTest);
            names.push_back("e" + std::to_string(i));
            a->name = names.back().c_str();
            args.push_back(a);
            const double d = delays[next(8)];
            eventAdd("mixed", record, a, d, 0);
            auto at = model.begin();
            // Passing equal times puts the new event behind them: with 1000, 1000 and 1001 queued,
            // a zero delay at 1000 lands at index 2.
            while (at != model.end() && at->when <= current_dtime + d)
                ++at;
            model.insert(at, {current_dtime + d, a});
        } else if (op < 9 && !model.empty()) {
            // half the time the one added last, while it is queued
            size_t victim = next((unsigned)model.size());
            // If the last one added has already left the queue, no entry matches and the random
            // victim stands.
            if (next(2)) {
                for (size_t j = 0; j < model.size(); j++)
                    if (model[j].arg == args.back())
                        victim = j;
            }
            // Each event has its own argument, so callback and argument together name exactly one
            // entry.
            eventDelete(record, model[victim].arg);
            model.erase(model.begin() + (long)victim);
        } else {
            advance(0.25);
            ran.clear();
            eventRun();
            std::vector<std::string> due;
            while (!model.empty() && model.front().when <= current_dtime) {
                due.push_back(model.front().arg->name);
                model.erase(model.begin());
            }
            ASSERT_EQ(ran, due) << "at step " << i;
        }
    }
    // The longest delay is 2.0, so everything still queued is now due.
    advance(10.0);
    ran.clear();
    eventRun();
    std::vector<std::string> rest;
    for (const Queued &q : model)
        rest.push_back(q.arg->name);
    EXPECT_EQ(ran, rest);
    for (EvArg *a : args)
        cbdataFree(a);
}

TEST_F(EventFixture, WeightedEventEndsTheRun)
{
    // All three are due together; the weight of the first is what stops the run before the other
    // two.
    eventAdd("heavy", recordA, nullptr, 0.0, 1);
    eventAdd("light", recordB, nullptr, 0.0, 0);
    eventAdd("light2", recordC, nullptr, 0.0, 0);
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"A"}));
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(EventFixture, EventAddedDuringRunWaitsForNextRun)
{
    eventAdd("self", readdSelf, nullptr, 0.0, 0);
    eventRun();
    EXPECT_EQ(ran.size(), 1u);
    eventRun();
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_TRUE(eventIsQueued(readdSelf, nullptr));
}

TEST_F(EventFixture, InvalidArgumentIsDroppedSilently)
{
    EvArg *gone = (EvArg *)cbdataAllocate(CBDATA_EvTest);
    gone->name = "gone";
    EvArg *kept = (EvArg *)cbdataAllocate(CBDATA_EvTest);
    kept->name = "kept";
    // With weight 1 it would end the run before "kept" if a dropped event still counted.
    eventAdd("gone", record, gone, 0.0, 1);
    eventAdd("kept", record, kept, 0.0, 0);
    cbdataFree(gone);  // still locked by the queue: freed when dropped
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"kept"})) << "a skipped event adds no weight";
    EXPECT_FALSE(cbdataLocked(kept));
    cbdataFree(kept);
}

TEST_F(EventFixture, DeleteUnlocksAndIsQueuedAnswers)
{
    EvArg *a = (EvArg *)cbdataAllocate(CBDATA_EvTest);
    a->name = "a";
    eventAdd("a", record, a, 5.0, 0);
    EXPECT_TRUE(cbdataLocked(a));
    EXPECT_EQ(eventIsQueued(record, a), 1);
    EXPECT_EQ(eventIsQueued(record, nullptr), 0);
    eventDelete(record, a);
    EXPECT_EQ(eventIsQueued(record, a), 0);
    EXPECT_FALSE(cbdataLocked(a));
    cbdataFree(a);
}

TEST_F(EventFixture, JitterOnlyForLongDelays)
{
    eventAddJittered("short", recordA, nullptr, 2.0, 0);
    EXPECT_EQ(eventMsecToNext(), 2000);
    eventFreeMemory();
    for (int i = 0; i < 50; i++) {
        eventAddJittered("long", recordA, nullptr, 30.0, 0);
        const int ms = eventMsecToNext();
        // The accepted range is a third of 30 seconds either way, with one millisecond to spare at
        // the lower end.
        EXPECT_GE(ms, 19999);
        EXPECT_LE(ms, 40000);
        eventFreeMemory();
    }
}

TEST_F(EventFixture, EventsPage)
{
    EvArg *a = (EvArg *)cbdataAllocate(CBDATA_EvTest);
    a->name = "a";
    eventAdd("first", recordA, nullptr, 0.0, 0);
    // Runs "first" so that the page can name it as the last event; it has then left the queue and
    // is not listed.
    eventRun();
    eventAdd("withArg", record, a, 2.0, 3);
    eventAdd("noArg", recordB, nullptr, 4.0, 0);
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerBindMemBuf(&p, &mb);
    eventDump(&p);
    const std::string page(mb.buf, mb.size);
    EXPECT_EQ(page, "Last event to run: first\n\n"
                    "Operation\tNext Execution\tWeight\tCallback Valid?\n"
                    "withArg\t2.000000 seconds\t3\tyes\n"
                    "noArg\t4.000000 seconds\t0\tN/A\n");
    packerRelease(&p);
    memBufClean(&mb);
    // Empties the queue before the argument is freed, so the event no longer holds its lock.
    eventFreeMemory();
    cbdataFree(a);
}

} // namespace
