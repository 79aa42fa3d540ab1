// Fixed-capacity histograms whose bins map to values through a scaling
// pair: integer counts, enumerations and logarithmic service times.
#pragma once

#include <cstdint>

struct Packer;

typedef double hbase_f(double);

struct StatHist {
    int64_t *bins;  // counts of a long run pass 2^31
    int capacity;
    double min;
    double max;
    double scale;
    hbase_f *val_in;
    hbase_f *val_out;
};

// Dumper of one bin: index, left border, width, count.
typedef void StatHistBinDumper(Packer *p, int idx, double val, double size, int64_t count);

void statHistSetup(StatHist *H, int capacity, hbase_f *val_in, hbase_f *val_out, double min,
                   double max);
void statHistIntSetup(StatHist *H, int n);
void statHistEnumSetup(StatHist *H, int last_enum);
void statHistLogSetup(StatHist *H, int capacity, double min, double max);
int statHistBin(const StatHist *H, double v);
double statHistVal(const StatHist *H, int bin);
void statHistTally(StatHist *H, double val);
// The same value into two histograms, as two tallies would.
void statHistTallyBoth(StatHist *A, StatHist *B, double val);
void statHistCopy(StatHist *Dest, const StatHist *Orig);
void statHistSafeCopy(StatHist *Dest, const StatHist *Orig);
void statHistRelease(StatHist *H);
double statHistMedianDelta(const StatHist *A, const StatHist *B);
void statHistPrint(const StatHist *H, Packer *p, StatHistBinDumper *bd);
void statHistDumpIntBin(Packer *p, int idx, double val, double size, int64_t count);
void statHistDumpEnumBin(Packer *p, int idx, double val, double size, int64_t count);
