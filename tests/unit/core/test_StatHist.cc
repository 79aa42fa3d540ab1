/*
 * Exercises numeric histograms by tallying known values and comparing the bin counters, the bin
 * lookup or the printed text with expected results. The expectations come from hand-written
 * tables, from a floor formula recomputed in the test, or from a second histogram filled one tally
 * at a time. A fixture owns one histogram and releases it after the test, while further histograms
 * are local and released by the test that made them. A histogram has to be set up before it is
 * tallied, printed or copied, since setup is what gives it bins.
 */
#include "core/MemBuf.h"
#include "core/Packer.h"
#include "core/StatHist.h"
#include "core/mem.h"

#include <gtest/gtest.h>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Prints through a Packer bound to a memory buffer. The text is copied out by its size before
// memBufClean gives up the buffer, so the returned string stays valid. A null bd selects the
// default line format.
std::string dump(const StatHist *h, StatHistBinDumper *bd)
{
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerBindMemBuf(&p, &mb);
    statHistPrint(h, &p, bd);
    std::string out(mb.buf, mb.size);
    packerRelease(&p);
    memBufClean(&mb);
    return out;
}

// The zeroed h has null bins until a test calls a setup function, and TearDown uses that to skip
// tests that only have local histograms. memInit runs once, ahead of the first test of the suite.
struct HistFixture : ::testing::Test {
    StatHist h{};
    static void SetUpTestSuite() { memInit(); }
    void TearDown() override
    {
        if (h.bins)
            statHistRelease(&h);
    }
};

TEST_F(HistFixture, IntegerBinsClampAtBothEnds)
{
    statHistIntSetup(&h, 10);
    const struct {
        double v;
        int bin;
    } cases[] = {{0, 0}, {9, 9}, {25, 9}, {-3, 0}, {1, 1}, {4, 4}};
    for (const auto &c : cases)
        EXPECT_EQ(statHistBin(&h, c.v), c.bin) << "value " << c.v;
    statHistTally(&h, 25);
    statHistTally(&h, -3);
    // The lookups above must not count anything: the 1 here is the tally of 25 alone, and the 1 in
    // bin 0 that of -3.
    EXPECT_EQ(h.bins[9], 1);
    EXPECT_EQ(h.bins[0], 1);
}

// Every kind of histogram, values at and between the borders, fractions,
// and values far past the int range: a tally lands in the bin statHistBin
// names, and that bin is the floor of the scaled value clamped to the bins.
TEST_F(HistFixture, TallyLandsInTheClampedFloorOfTheScaledValue)
{
    const struct {
        const char *kind;
        int n;
    } hists[] = {{"int", 10}, {"int", 2}, {"enum", 5}, {"log", 300}, {"log", 7}};
    const double values[] = {-1e300, -3, -1, -0.5, 0,    0.25,   0.49, 0.5,    0.51,  1,     1.5,
                             2,      4.4, 4.5, 8.99, 9,    9.5,    25,   1000,   3.6e6, 1e9,   2147483647.0,
                             4294967296.0, 1e12, 1e300, INFINITY, -INFINITY, NAN};
    for (const auto &k : hists) {
        StatHist g{};
        if (std::string(k.kind) == "int")
            statHistIntSetup(&g, k.n);
        else if (std::string(k.kind) == "enum")
            statHistEnumSetup(&g, k.n);
        else
            statHistLogSetup(&g, k.n, 0.0, 3600000.0);
        const bool log_kind = std::string(k.kind) == "log";
        for (double v : values) {
            if (log_kind && std::isnan(v))
                continue;  // the logarithm's assertion
            int want = 0;
            const double off = v - g.min;
            // NaN fails this comparison, so the linear kinds are expected to put it in bin 0,
            // together with values at or below min.
            if (off > 0.0) {
                // Adding 0.5 before the floor rounds to the nearest bin: with min 0 and scale 1,
                // 4.4 gives floor(4.9) = 4 and 4.5 gives floor(5.0) = 5.
                const double f = floor(g.scale * (log_kind ? log(off + 1.0) : off) + 0.5);
                // The upper clamp is decided while f is still a double, because converting 1e300
                // or infinity to int is undefined.
                want = f >= g.capacity ? g.capacity - 1 : f < 0 ? 0 : (int)f;
            }
            EXPECT_EQ(statHistBin(&g, v), want) << k.kind << " " << k.n << " value " << v;
            // Comparing the whole array, not just one counter, also catches a tally that touches a
            // second bin.
            std::vector<int64_t> before(g.bins, g.bins + g.capacity);
            statHistTally(&g, v);
            before[(size_t)want]++;
            EXPECT_EQ(std::vector<int64_t>(g.bins, g.bins + g.capacity), before)
                << k.kind << " " << k.n << " value " << v;
        }
        statHistRelease(&g);
    }
}

// One value into two histograms, alike or not, leaves both as two single
// tallies would.
TEST_F(HistFixture, TallyIntoBothIsTwoTallies)
{
    // Only kind 0, the logarithmic one, uses max; the other kinds ignore it.
    const auto setup = [](StatHist *g, int kind, int n, double max) {
        if (kind == 0)
            statHistLogSetup(g, n, 0.0, max);
        else if (kind == 1)
            statHistIntSetup(g, n);
        else
            statHistEnumSetup(g, n);
    };
    const struct {
        int kind_a, n_a;
        double max_a;
        int kind_b, n_b;
        double max_b;
    } pairs[] = {
        {0, 300, 3600000.0 * 3.0, 0, 300, 3600000.0 * 3.0},  // alike
        {0, 300, 3600000.0 * 3.0, 0, 300, 60000.0 * 10.0},   // another range
        {0, 300, 1000.0, 0, 7, 1000.0},                      // another capacity
        {1, 10, 0, 2, 10, 0},                                // a count and an enumeration
        {0, 20, 100.0, 1, 20, 0},                            // another scaling
    };
    for (const auto &p : pairs) {
        // a and b receive the joint tally, while a1 and b1 are set up identically and receive
        // single tallies as the reference.
        StatHist a{}, b{}, a1{}, b1{};
        setup(&a, p.kind_a, p.n_a, p.max_a);
        setup(&a1, p.kind_a, p.n_a, p.max_a);
        setup(&b, p.kind_b, p.n_b, p.max_b);
        setup(&b1, p.kind_b, p.n_b, p.max_b);
        for (double v : {-1.0, 0.0, 0.4, 1.0, 3.0, 9.0, 17.0, 250.0, 999.0, 1e5, 1e7, 1e12}) {
            statHistTallyBoth(&a, &b, v);
            statHistTally(&a1, v);
            statHistTally(&b1, v);
        }
        EXPECT_EQ(std::vector<int64_t>(a.bins, a.bins + a.capacity), std::vector<int64_t>(a1.bins, a1.bins + a1.capacity));
        EXPECT_EQ(std::vector<int64_t>(b.bins, b.bins + b.capacity), std::vector<int64_t>(b1.bins, b1.bins + b1.capacity));
        for (StatHist *g : {&a, &b, &a1, &b1})
            statHistRelease(g);
    }
}

TEST_F(HistFixture, EnumerationValueGoesOneBinUp)
{
    const int last = 5;
    statHistEnumSetup(&h, last);
    // For last = 5 there are 8 bins: values 0 to 5 take bins 1 to 6, bin 0 takes -1 and bin 7 is
    // left for larger values.
    EXPECT_EQ(h.capacity, last + 3);
    EXPECT_EQ(statHistBin(&h, -1), 0);
    for (int v = 0; v <= last; v++)
        EXPECT_EQ(statHistBin(&h, v), v + 1) << "value " << v;
    statHistTally(&h, 2);
    statHistTally(&h, 2);
    // The first column is the bin, 2 + 1 = 3; the value 2 and its two tallies fill the rest.
    EXPECT_EQ(dump(&h, statHistDumpEnumBin), " 3\t     2\t     2\n");
}

TEST_F(HistFixture, LogarithmicBinsWiden)
{
    statHistLogSetup(&h, 20, 0.0, 3600000.0);
    double prev = statHistVal(&h, 1) - statHistVal(&h, 0);
    // Stops at i = 18 so that i + 1 = 19 is still a bin of this 20-bin histogram.
    for (int i = 1; i < 19; i++) {
        const double w = statHistVal(&h, i + 1) - statHistVal(&h, i);
        EXPECT_GT(w, prev) << "bin " << i;
        prev = w;
    }
    // a value lands in the bin whose borders hold it (rounded to the nearest)
    statHistTally(&h, 1000.0);
    const int b = statHistBin(&h, 1000.0);
    EXPECT_EQ(h.bins[b], 1);
    char expect[128];
    const double left = statHistVal(&h, b), width = statHistVal(&h, b + 1) - left;
    // The last column is the count divided by the bin's width, hence 1 / width for a single tally.
    snprintf(expect, sizeof(expect), "\t%3d/%f\t%d\t%f\n", b, left, 1, 1 / width);
    EXPECT_EQ(dump(&h, nullptr), expect);
}

TEST_F(HistFixture, IntDumperSkipsEmptyBins)
{
    statHistIntSetup(&h, 4);
    statHistTally(&h, 0);
    statHistTally(&h, 2);
    statHistTally(&h, 2);
    // Bins 1 and 3 are empty and give no line; the columns are value, then count.
    EXPECT_EQ(dump(&h, statHistDumpIntBin), "        0\t        1\n        2\t        2\n");
}

TEST_F(HistFixture, MedianOfDelta)
{
    StatHist a{};
    statHistIntSetup(&h, 100);
    statHistIntSetup(&a, 100);
    statHistTally(&h, 3);
    // The tally of 3 is now in both histograms, so it cancels out when the older one is subtracted
    // from the newer.
    statHistCopy(&a, &h);
    EXPECT_EQ(statHistMedianDelta(&a, &h), 0.0) << "equal snapshots";
    // between the snapshots: 10, 20, 20, 30; half the count is reached at bin 20
    for (double v : {10.0, 20.0, 20.0, 30.0})
        statHistTally(&h, v);
    const double m = statHistMedianDelta(&a, &h);
    // The bounds admit an interpolated result between bins 10 and 20 as well as bin 20 itself.
    EXPECT_GT(m, 9.0);
    EXPECT_LT(m, 21.0);
    statHistRelease(&a);
}

TEST_F(HistFixture, SafeCopyNeedsEqualCapacity)
{
    StatHist other{};
    statHistIntSetup(&h, 10);
    statHistIntSetup(&other, 12);
    statHistTally(&other, 4);
    // With 12 bins against 10 the copy must leave the destination untouched rather than copy a
    // part.
    statHistSafeCopy(&h, &other);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(h.bins[i], 0);
    StatHist same{};
    statHistIntSetup(&same, 10);
    statHistTally(&same, 4);
    statHistSafeCopy(&h, &same);
    EXPECT_EQ(h.bins[statHistBin(&h, 4)], 1);
    statHistRelease(&other);
    statHistRelease(&same);
    // Release has to null the pointer, because the fixture's TearDown tests bins to decide whether
    // to release h.
    EXPECT_EQ(same.bins, nullptr);
}

} // namespace
