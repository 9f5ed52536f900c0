// Product identity and version comparison.  The compatibility tables are
// scanned in order; the first row whose program names match (an empty name
// matches any program) gives the minimum version, the final row without
// names is the default.
#include "cmn/core/product.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/lib/cmn/product.cpp#1 $";

ProductID productID = {"QZ Lumaxo Torvane II", "A.09.00", {}};

char bldNoStr[4] = "114";

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr int MonthOf(const char* date) {
  const char* names = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int m = 0; m < 12; m++) {
    if (names[3 * m] == date[0] && names[3 * m + 1] == date[1] && names[3 * m + 2] == date[2]) return m + 1;
  }
  return 1;
}

constexpr int Digit(char c) { return c >= '0' && c <= '9' ? c - '0' : 0; }

// __DATE__ ("Mmm dd yyyy") and __TIME__ ("hh:mm:ss") as seconds since 1970.
constexpr int64_t BuildTime(const char* date, const char* time) {
  int day = Digit(date[4]) * 10 + Digit(date[5]);
  int year = Digit(date[7]) * 1000 + Digit(date[8]) * 100 + Digit(date[9]) * 10 + Digit(date[10]);
  int64_t seconds = (Digit(time[0]) * 10 + Digit(time[1])) * 3600 + (Digit(time[3]) * 10 + Digit(time[4])) * 60 +
                    Digit(time[6]) * 10 + Digit(time[7]);
  return DaysFromCivil(year, MonthOf(date), day) * 86400 + seconds;
}

}  // namespace

int64_t bldDate = BuildTime(__DATE__, __TIME__);

// Formats into `destination`; empties it when the text does not fit.
static void FormatOrEmpty(size_t size, char* destination, const char* format, const char* a, const char* b) {
  if (destination == nullptr || size == 0) return;
  int n = snprintf(destination, size, format, a, b);
  if (n < 0 || (size_t)n >= size) destination[0] = '\0';
}

void CmnGetProductString(size_t size, char* destination) {
  FormatOrEmpty(size, destination, "%s %s", productID.name, productID.version);
}

void CmnGetProductVersionString(size_t size, char* destination) {
  FormatOrEmpty(size, destination, "%s.%s", "9.9.1", bldNoStr);
}

int CmnCompareVersions(const char* a, const char* b) {
  std::string left = a != nullptr ? a : "";
  std::string right = b != nullptr ? b : "";
  size_t i = 0, j = 0;
  for (;;) {
    bool leftDone = i > left.size();
    bool rightDone = j > right.size();
    if (leftDone && rightDone) return 0;
    if (leftDone) return 1;
    if (rightDone) return -1;
    size_t ei = left.find('.', i);
    size_t ej = right.find('.', j);
    if (ei == std::string::npos) ei = left.size();
    if (ej == std::string::npos) ej = right.size();
    int rc = strcmp(left.substr(i, ei - i).c_str(), right.substr(j, ej - j).c_str());
    if (rc != 0) return rc;
    i = ei + 1;
    j = ej + 1;
  }
}

namespace {

struct CompatRow {
  const char* caller;   // "" matches any program; NULL ends the table
  const char* peer;
  const char* minimum;  // lowest version both sides must have
};

// Which programs may talk to which.  The disk agents accept peers of this
// release line; older managers are let in at the default minimum.
const CompatRow kCompat[] = {
    {"BSM", "", "A.06.00"},  {"RSM", "", "A.06.00"}, {"FSBK", "", "A.06.00"},
    {"FSRS", "", "A.06.00"}, {"DVBK", "", "A.06.00"}, {"DVRS", "", "A.06.00"},
    {nullptr, nullptr, "A.04.00.%B0"},
};

const CompatRow kAmsCompat[] = {
    {"FSBK", "BMA", "A.06.11"}, {"FSRS", "RMA", "A.06.11"},
    {nullptr, nullptr, "A.06.11.%A0"},
};

bool NameMatches(const char* rowName, const char* name) { return *rowName == '\0' || strcmp(rowName, name) == 0; }

const char* MinimumFor(const CompatRow* table, const char* caller, const char* peer) {
  const CompatRow* row = table;
  for (; row->caller != nullptr; row++) {
    if (NameMatches(row->caller, caller) && NameMatches(row->peer, peer)) return row->minimum;
  }
  return row->minimum;
}

// Splits "<product> <version>" at its last blank; false without a blank.
bool SplitVersion(const char* text, std::string* product, std::string* version) {
  const char* blank = strrchr(text, ' ');
  if (blank == nullptr) return false;
  product->assign(text, (size_t)(blank - text));
  version->assign(blank + 1);
  return true;
}

int Check(const char* title, const CompatRow* table, const char* callerProg, const char* callerVersion,
          const char* peerProg, const char* peerVersion, bool peerMayBeBare) {
  callerProg = callerProg != nullptr ? callerProg : "";
  callerVersion = callerVersion != nullptr ? callerVersion : "";
  peerProg = peerProg != nullptr ? peerProg : "";
  peerVersion = peerVersion != nullptr ? peerVersion : "";
  DbgPlain(7, "%s called with:\n%s - %s\n%s - %s\n", title, callerProg, callerVersion, peerProg, peerVersion);
  std::string callerProduct, callerVer, peerProduct, peerVer;
  if (!SplitVersion(callerVersion, &callerProduct, &callerVer)) return 0;
  if (SplitVersion(peerVersion, &peerProduct, &peerVer)) {
    if (callerProduct != peerProduct) return 0;
  } else {
    if (!peerMayBeBare || *peerVersion == '\0') return 0;
    peerVer = peerVersion;
  }
  const char* minimum = MinimumFor(table, callerProg, peerProg);
  if (CmnCompareVersions(callerVer.c_str(), minimum) >= 0 && CmnCompareVersions(peerVer.c_str(), minimum) >= 0) {
    return 1;
  }
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgPlain(-2, "Version mismatch:\n%s %s\n%s %s\n", callerProg, callerVersion, peerProg, peerVersion);
  return 0;
}

}  // namespace

int IsCompatible(const char* callerProg, const char* callerVersion, const char* peerProg, const char* peerVersion) {
  return Check("IsCompatible", kCompat, callerProg, callerVersion, peerProg, peerVersion, false);
}

int IsAmsCompatible(const char* callerProg, const char* callerVersion, const char* peerProg,
                    const char* peerVersion) {
  bool mediaAgent = peerProg != nullptr && strlen(peerProg) == 3 && strcmp(peerProg + 1, "MA") == 0;
  return Check("IsAmsCompatible", mediaAgent ? kAmsCompat : kCompat, callerProg, callerVersion, peerProg,
               peerVersion, true);
}
