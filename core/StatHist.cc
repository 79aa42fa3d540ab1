/*
 * Counts values in a fixed number of bins and turns bins back into values for printing and
 * medians. A value's distance from min goes through val_in and is multiplied by scale to find its
 * bin; statHistVal runs the same steps backwards through val_out. Setup must come before all other
 * calls, as it allocates the bins and fixes the scale; statHistRelease frees them. Copies and
 * median deltas work on two histograms of equal capacity.
 */
#include "core/StatHist.h"
#include "core/Packer.h"
#include "core/debug.h"
#include "core/util.h"

#include <cmath>
#include <cstring>

static double Identity(double x);
static double Log(double x);
static double Exp(double x);
static void statHistDumpDefaultBin(Packer *p, int idx, double val, double size, int64_t count);

static double Identity(double x)
{
    return x;
}

// Adding 1 maps distance 0 to 0, and so to the first bin; Exp undoes both steps.
static double Log(double x)
{
    velko_assert((x + 1.0) >= 0.0);
    return log(x + 1.0);
}

static double Exp(double x)
{
    return exp(x) - 1.0;
}

void statHistSetup(StatHist *H, int capacity, hbase_f *val_in, hbase_f *val_out, double min,
                   double max)
{
    velko_assert(H);
    velko_assert(capacity > 0);
    velko_assert(val_in && val_out);
    // check that functions are valid: the scaled range must be positive
    velko_assert(val_in(max - min) > 0);
    H->bins = (int64_t *)xcalloc(capacity, sizeof(int64_t));
    H->min = min;
    H->max = max;
    H->capacity = capacity;
    // Spreads the scaled range over the bins: 10 bins and a scaled range of 5 give 2 bins per
    // unit.
    H->scale = capacity / val_in(max - min);
    H->val_in = val_in;
    H->val_out = val_out;
    // These checks run the new histogram through statHistBin and statHistVal, so every field they
    // read must be set by now.
    velko_assert(statHistBin(H, min) == 0);
    velko_assert(statHistBin(H, max) == H->capacity - 1);
    velko_assert(((int)floor(0.99L + statHistVal(H, 0) - min)) == 0);
}

void statHistIntSetup(StatHist *H, int n)
{
    // n must be at least 2: with 1, min and max are both 0 and the range check in statHistSetup
    // fails.
    statHistSetup(H, n, Identity, Identity, 0, n - 1);
}

void statHistEnumSetup(StatHist *H, int last_enum)
{
    // The range equals the capacity, so the scale is 1 and value v lands in bin v + 1. For
    // last_enum = 4 there are 7 bins from -1: value -1 goes to bin 0 and 4 to bin 5.
    statHistSetup(H, last_enum + 3, Identity, Identity, -1, last_enum + 2);
}

void statHistLogSetup(StatHist *H, int capacity, double min, double max)
{
    statHistSetup(H, capacity, Log, Exp, min, max);
}

// The bin of a scaled value: its floor, clamped to the bins. Compared as a
// real number first, so a value past the int range clamps like any other
// (and a NaN goes to the first bin); below the capacity the conversion
// truncates, which is the floor of a positive number.
static inline int statHistBinOfScaled(const StatHist *H, double scaled)
{
    // The added half makes the truncation round to the nearest bin: 2.4 becomes 2.9 and gives 2,
    // 2.6 becomes 3.1 and gives 3.
    const double x = scaled + 0.5;
    if (!(x >= 1.0))
        return 0;
    if (x >= (double)H->capacity)
        return H->capacity - 1;
    return (int)x;
}

int statHistBin(const StatHist *H, double v)
{
    const double d = v - H->min;
    // Values at or below min share bin 0, which also keeps negative distances away from Log.
    if (d <= 0.0)
        return 0;
    // counts and enumerations (most tallies) without the call through val_in
    return statHistBinOfScaled(H, H->scale * (H->val_in == Identity ? d : H->val_in(d)));
}

double statHistVal(const StatHist *H, int bin)
{
    // bin is not clamped: statHistPrint passes capacity to get the right border of the last bin.
    return H->val_out((double)bin / H->scale) + H->min;
}

void statHistTally(StatHist *H, double val)
{
    const int bin = statHistBin(H, val);
    velko_assert(H->bins);
    velko_assert(0 <= bin && bin < H->capacity);
    H->bins[bin]++;
}

void statHistTallyBoth(StatHist *A, StatHist *B, double val)
{
    const int bin = statHistBin(A, val);
    velko_assert(A->bins && B->bins);
    // histograms alike (the service times of all requests and of one kind)
    // share the bin, and so the logarithm it cost
    const bool alike = A->capacity == B->capacity && A->min == B->min && A->scale == B->scale &&
                       A->val_in == B->val_in;
    // max need not be compared, since statHistBin does not read it.
    const int bin_b = alike ? bin : statHistBin(B, val);
    velko_assert(0 <= bin && bin < A->capacity && 0 <= bin_b && bin_b < B->capacity);
    A->bins[bin]++;
    B->bins[bin_b]++;
}

void statHistCopy(StatHist *Dest, const StatHist *Orig)
{
    velko_assert(Dest);
    velko_assert(Orig);
    debug(62, 3)("statHistCopy: Dest=%p, Orig=%p\n", (void *)Dest, (const void *)Orig);
    velko_assert(Dest->bins);
    debug(62, 3)("statHistCopy: capacity %d %d\n", Dest->capacity, Orig->capacity);
    velko_assert(Dest->capacity == Orig->capacity);
    debug(62, 3)("statHistCopy: min %f %f\n", Dest->min, Orig->min);
    velko_assert(Dest->min == Orig->min);
    debug(62, 3)("statHistCopy: max %f %f\n", Dest->max, Orig->max);
    velko_assert(Dest->max == Orig->max);
    debug(62, 3)("statHistCopy: scale %f %f\n", Dest->scale, Orig->scale);
    velko_assert(fabs(Dest->scale - Orig->scale) < 0.0000001);
    velko_assert(Dest->val_in == Orig->val_in);
    velko_assert(Dest->val_out == Orig->val_out);
    debug(62, 3)("statHistCopy: copying %ld bytes to %p from %p\n",
                 (long)(Dest->capacity * sizeof(*Dest->bins)), (void *)Dest->bins,
                 (void *)Orig->bins);
    memcpy(Dest->bins, Orig->bins, Dest->capacity * sizeof(*Dest->bins));
}

void statHistSafeCopy(StatHist *Dest, const StatHist *Orig)
{
    velko_assert(Dest && Orig);
    velko_assert(Dest->bins);
    // Only a different capacity is skipped quietly, leaving Dest as it was; any other mismatch
    // still fails an assertion in statHistCopy.
    if (Dest->capacity == Orig->capacity)
        statHistCopy(Dest, Orig);
}

void statHistRelease(StatHist *H)
{
    velko_assert(H);
    xfree(H->bins);
    H->bins = nullptr;
}

// Finds where half of the counts added between snapshot A and the later snapshot B is reached. No
// bin may have shrunk in between.
double statHistMedianDelta(const StatHist *A, const StatHist *B)
{
    velko_assert(A->capacity == B->capacity);
    const int capacity = A->capacity;
    int64_t *D = (int64_t *)xcalloc(capacity, sizeof(int64_t));
    int64_t s = 0;
    for (int i = 0; i < capacity; i++) {
        D[i] = B->bins[i] - A->bins[i];
        velko_assert(D[i] >= 0);
        s += D[i];
    }
    const int64_t h = s >> 1;
    int64_t a = 0, b = 0;
    int I = 0, J = capacity;
    for (int i = 0; i < capacity; i++) {
        J = i;
        b += D[i];
        if (a <= h && h <= b)
            break;
        I = i;
        a += D[i];
    }
    xfree(D);
    if (s == 0 || h < a || a >= b || I >= J)
        return 0.0;
    const int64_t f = (h - a) / (b - a);
    const int K = (int)floor((double)f * (double)(J - I) + I);
    return statHistVal(A, K);
}

void statHistPrint(const StatHist *H, Packer *p, StatHistBinDumper *bd)
{
    double left_border = H->min;
    if (!bd)
        bd = statHistDumpDefaultBin;
    for (int i = 0; i < H->capacity; i++) {
        // Each right border becomes the next left one, so the printed bins join without gaps.
        const double right_border = statHistVal(H, i + 1);
        velko_assert(right_border - left_border > 0.0);
        bd(p, i, left_border, right_border - left_border, H->bins[i]);
        left_border = right_border;
    }
}

static void statHistDumpDefaultBin(Packer *p, int idx, double val, double size, int64_t count)
{
    // The last column is the density: 6 counts in a bin 2 wide print as 3.
    if (count)
        packerFormat(p, "\t%3d/%f\t%lld\t%f\n", idx, val, (long long)count, (double)count / size);
}

void statHistDumpIntBin(Packer *p, int idx, double val, double size, int64_t count)
{
    (void)idx;
    (void)size;
    if (count)
        packerFormat(p, "%9d\t%9lld\n", (int)val, (long long)count);
}

void statHistDumpEnumBin(Packer *p, int idx, double val, double size, int64_t count)
{
    (void)size;
    if (count)
        packerFormat(p, "%2d\t %5d\t %5lld\n", idx, (int)val, (long long)count);
}
