// Arithmetic of the transfer counters.  A pair {kb, rest} stands for
// kb * 1024 + rest bytes; the adders keep rest in 0..1023 as long as only
// non-negative amounts are added.
#include "shared/profcalc.h"

void ProfPairAdd(int64_t* kb, int64_t* rest, int64_t bytes) {
  int64_t v = bytes + *rest;
  *kb += v / 1024;
  *rest = v % 1024;
}

int64_t ProfPairKB(int64_t kb, int64_t rest) { return rest != 0 ? kb + 1 : kb; }

double ProfPairKBf(int64_t kb, int64_t rest) { return static_cast<double>(kb) + static_cast<double>(rest) / 1024.0; }

double ProfPairMBPerSec(double doneKBf, int64_t elapsed) {
  double mb = doneKBf / 1024.0;
  return elapsed > 0 ? mb / static_cast<double>(elapsed) : mb;
}
