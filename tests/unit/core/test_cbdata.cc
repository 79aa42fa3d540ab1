/*
 * Tests reference-counted records that are allocated by a registered type number and freed in two
 * stages. A free request on a locked record makes it invalid at once, but its free callback waits
 * for the last unlock. A callback that counts its calls lets the tests see when this happens,
 * through globals that a test resets before relying on them. The memory module, the cbdata module
 * and the test's type are initialized in that order before any test runs.
 */
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/cbdata.h"
#include "core/mem.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct Record {
    int value;
    char name[20];
};

int frees = 0;
int last_freed_value = -1;

// Reads the record, so the memory must still be intact when the callback runs; any type registered
// with it must be at least as large as Record.
void countingFree(void *p)
{
    frees++;
    last_freed_value = ((Record *)p)->value;
}

// Zero means not yet registered; once a number is stored, registering again returns the same one.
int CBDATA_TestRecord = 0;

struct CbdataEnv : testing::Environment {
    void SetUp() override
    {
        memInit();
        cbdataInit();
        CBDATA_TestRecord = cbdataRegisterType(CBDATA_TestRecord, "TestRecord", sizeof(Record), countingFree);
    }
};
const testing::Environment *const cbdata_env = testing::AddGlobalTestEnvironment(new CbdataEnv);

TEST(Cbdata, LockFreeUnlockSequences)
{
    // L lock, U unlock, F free, 0/1 expected cbdataValid; digits after '=' are
    // the frees counted after the step
    struct Case {
        // For example, LF0U with 0001: the free leaves the locked record invalid with no callback,
        // and the unlock then triggers it. Both strings need equal length, as one index walks
        // them.
        const char *steps;
        const char *frees_after;
    } cases[] = {
        {"F", "1"},
        {"LF0U", "0001"},
        {"LLF0UU", "000001"},
        {"L1UF", "0001"},
        {"LL1U1U", "000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.steps);
        frees = 0;
        const int live = cbdataCount;
        Record *r = (Record *)cbdataAllocate(CBDATA_TestRecord);
        r->value = 77;
        EXPECT_EQ(cbdataCount, live + 1);
        int locks = 0;
        for (size_t i = 0; c.steps[i]; i++) {
            switch (c.steps[i]) {
            case 'L':
                cbdataLock(r);
                locks++;
                break;
            case 'U':
                cbdataUnlock(r);
                locks--;
                break;
            case 'F':
                cbdataFree(r);
                break;
            default:
                EXPECT_EQ(cbdataValid(r), c.steps[i] - '0');
                break;
            }
            EXPECT_EQ(frees, c.frees_after[i] - '0') << "after step " << i;
            // Once the callback has run the record is gone and must not be asked for its locks.
            if (!frees && locks) {
                EXPECT_EQ(cbdataLocked(r), locks);
            }
        }
        // Sequences without an F, such as LL1U1U, leave a live unlocked record that is freed here,
        // so each case ends with exactly one callback.
        if (!frees)
            cbdataFree(r);
        EXPECT_EQ(frees, 1);
        EXPECT_EQ(last_freed_value, 77);
        EXPECT_EQ(cbdataCount, live);
    }
}

TEST(Cbdata, RecordsAreZeroedAndAligned)
{
    int type_big = 0;
    // A 3-byte type with no callback: alignment must not depend on the record size.
    type_big = cbdataRegisterType(type_big, "AlignProbe", 3, nullptr);
    for (int i = 0; i < 4; i++) {
        unsigned char *p = (unsigned char *)cbdataAllocate(type_big);
        EXPECT_EQ((uintptr_t)p % alignof(std::max_align_t), 0u);
        EXPECT_EQ(p[0] | p[1] | p[2], 0);
        // Dirties the bytes before freeing, so a later round that gets the same memory back shows
        // whether it is cleared.
        p[0] = p[1] = p[2] = 0xEE;
        cbdataFree(p);
    }
    Record *r = (Record *)cbdataAllocate(CBDATA_TestRecord);
    EXPECT_EQ((uintptr_t)r % alignof(std::max_align_t), 0u);
    EXPECT_EQ(r->value, 0);
    cbdataFree(r);
}

TEST(Cbdata, RegisteringAgainKeepsNumberAndPool)
{
    const int pools = Pools.count;
    const int types = cbdata_types;
    EXPECT_GE(CBDATA_TestRecord, CBDATA_FIRST_CUSTOM_TYPE);
    EXPECT_EQ(cbdataRegisterType(CBDATA_TestRecord, "TestRecord", sizeof(Record), countingFree), CBDATA_TestRecord);
    // Repeating the setup with the same name and size must not create a second pool.
    cbdataSetupType(CBDATA_TestRecord, "TestRecord", sizeof(Record), countingFree);
    EXPECT_EQ(Pools.count, pools);
    EXPECT_EQ(cbdata_types, types);
    // a new type takes the next number
    int other = 0;
    other = cbdataRegisterType(other, "OtherRecord", 8, nullptr);
    // cbdata_types is one past the highest number in use, so its earlier value is the number
    // handed out.
    EXPECT_EQ(other, types);
    EXPECT_EQ(cbdata_types, types + 1);
}

TEST(Cbdata, StaticTypeGetsItsPoolFromItsModule)
{
    // This type has a predefined number but can be allocated only after its setup. It borrows
    // Record's size because countingFree reads a Record.
    cbdataSetupType(CBDATA_ps_state, "ps_state", sizeof(Record), countingFree);
    frees = 0;
    void *p = cbdataAllocate(CBDATA_ps_state);
    cbdataFree(p);
    EXPECT_EQ(frees, 1);
    EXPECT_DEATH(cbdataSetupType(CBDATA_FwdState, "NotFwdState", 8, nullptr), "strcmp");
    EXPECT_DEATH(cbdataAllocate(CBDATA_helper), "type 8 \\(helper\\) was never set up");
}

TEST(Cbdata, NullPointers)
{
    // Null counts as valid and may be locked and unlocked without effect, whereas freeing it or
    // asking for its locks aborts.
    EXPECT_EQ(cbdataValid(nullptr), 1);
    cbdataLock(nullptr);
    cbdataUnlock(nullptr);
    EXPECT_DEATH(cbdataFree(nullptr), "assertion failed");
    EXPECT_DEATH(cbdataLocked(nullptr), "assertion failed");
}

TEST(CbdataDeath, BrokenUse)
{
    Record *r = (Record *)cbdataAllocate(CBDATA_TestRecord);
    EXPECT_DEATH(cbdataUnlock(r), "c->locks > 0");
    // Validity may be asked only while a lock is held; r has none, so this aborts just as the
    // surplus unlock does.
    EXPECT_DEATH(cbdataValid(r), "c->locks > 0");
    // memory that never came from here
    alignas(std::max_align_t) char foreign[128] = {};
    // The offset leaves zeroed bytes in front of the pointer for the header check, which expects a
    // self-pointer there and finds none.
    EXPECT_DEATH(cbdataLock(foreign + 64), "c->y == c");
    EXPECT_DEATH(cbdataAllocate(0), "type > 0 && type < cbdata_types");
    EXPECT_DEATH(cbdataAllocate(cbdata_types), "type > 0 && type < cbdata_types");
    // The aborts happened in child processes, so r is still live and unlocked here.
    cbdataFree(r);
}

TEST(Cbdata, PagesCountLiveRecords)
{
    Record *a = (Record *)cbdataAllocate(CBDATA_TestRecord);
    Record *b = (Record *)cbdataAllocate(CBDATA_TestRecord);
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerBindMemBuf(&p, &mb);
    cbdataDump(&p);
    EXPECT_EQ(std::string(mb.buf), std::to_string(cbdataCount) + " cbdata entries\nsee also memory pools section\n");
    memBufReset(&mb);
    memReport(&p);
    const std::string label = "cbdata TestRecord (" + std::to_string(CBDATA_TestRecord) + ")";
    // The leading newline requires the label to start a line of the report.
    EXPECT_NE(std::string(mb.buf).find("\n" + label), std::string::npos);
    packerRelease(&p);
    memBufClean(&mb);
    cbdataFree(a);
    cbdataFree(b);
}

}  // namespace
