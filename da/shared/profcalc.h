// Arithmetic of the transfer counters, shared by the backup and the restore
// agents.  Each side keeps its own statistics record (`prof`, of a type of
// its own) and its own accumulators; both keep an amount of data as a pair
// {whole KiB, remainder in bytes 0..1023} so that totals of many terabytes
// fit, and both derive the same values from such a pair.  The functions here
// work on a pair given by the caller and touch no record of either side.
#pragma once

#include <cstdint>

// Adds `bytes` to the pair: v := bytes + *rest; *kb += v / 1024; *rest :=
// v % 1024 (signed division, rounding toward zero).  Both pointers required.
void ProfPairAdd(int64_t* kb, int64_t* rest, int64_t bytes);

// The pair in KiB rounded up: kb, plus 1 when the remainder is not 0.
int64_t ProfPairKB(int64_t kb, int64_t rest);

// The pair in KiB with the fraction: kb + rest / 1024.
double ProfPairKBf(int64_t kb, int64_t rest);

// Throughput in MiB per second of `doneKBf` KiB over `elapsed` seconds; the
// transferred MiB themselves when `elapsed` is 0 or less.
double ProfPairMBPerSec(double doneKBf, int64_t elapsed);
