// Record converters between host and stream byte order.
//
// Each body layout is a list of the offsets of its u32 and u16 fields; one
// generic routine per direction walks such a list and rewrites every field
// that lies inside the record's stated length in place.  The converter
// functions of `cvtTypeTbl` bind a layout to a direction.  The header is
// converted by HostNetRec/NetHostRec themselves, after the body on the way
// out (the type is read in host order) and before it on the way in.
#include "zr4df/dacvt.h"

#include <cstddef>
#include <iterator>

#include "cmn/trace/dbgstack.h"
#include "cmn/report/erh.h"
#include "zr4df/dabyte.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/lib/zr4df/dacvt.cpp#1 $";

struct CvtLayout {
  const uint16_t* u32;
  size_t n32;
  const uint16_t* u16;
  size_t n16;
};

template <size_t A, size_t B>
constexpr CvtLayout MakeLayout(const uint16_t (&u32)[A], const uint16_t (&u16)[B]) {
  return {u32, A, u16, B};
}

// Type 0, start record.
static const uint16_t start32[] = {32, 36, 40, 44, 48, 52, 56, 60, 64};
static const uint16_t start16[] = {68, 70, 72, 74, 76, 78, 80, 82};
// Types 1 and 12, object attributes.
static const uint16_t attr32[] = {32, 36, 40, 52, 56, 60, 64, 68, 72, 80, 88, 92};
static const uint16_t attr16[] = {44, 46, 48, 76, 78, 84, 86};
// Types 3 and 9, object data.
static const uint16_t data32[] = {32, 36, 40, 48, 52};
static const uint16_t data16[] = {44, 46, 56, 58};
// Type 4, object error.
static const uint16_t err32[] = {32, 36};
static const uint16_t err16[] = {40, 42};
// Type 5, object end.
static const uint16_t objEnd32[] = {32, 36};
// Type 6, end record.
static const uint16_t end32[] = {32, 36, 40, 44, 48};
// Types 8 and 10: sixteen words from 32, six half-words from 96.
static const uint16_t wide32[] = {32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 92};
static const uint16_t wide16[] = {96, 98, 100, 102, 104, 106};
// Type 11, encryption record.
static const uint16_t enc32[] = {36, 40, 44, 48, 52, 56, 60};
static const uint16_t enc16[] = {32, 34};

static const CvtLayout startLayout = MakeLayout(start32, start16);
static const CvtLayout attrLayout = MakeLayout(attr32, attr16);
static const CvtLayout dataLayout = MakeLayout(data32, data16);
static const CvtLayout errLayout = MakeLayout(err32, err16);
static const CvtLayout objEndLayout = {objEnd32, std::size(objEnd32), nullptr, 0};
static const CvtLayout endLayout = {end32, std::size(end32), nullptr, 0};
static const CvtLayout wideLayout = MakeLayout(wide32, wide16);
static const CvtLayout encLayout = MakeLayout(enc32, enc16);

static void ToNet(unsigned char* rec, uint32_t length, const CvtLayout& l) {
  for (size_t i = 0; i < l.n32; i++)
    if (l.u32[i] + 4u <= length) DaPutBe32(rec + l.u32[i], DaGetHost32(rec + l.u32[i]));
  for (size_t i = 0; i < l.n16; i++)
    if (l.u16[i] + 2u <= length) DaPutBe16(rec + l.u16[i], DaGetHost16(rec + l.u16[i]));
}

static void ToHost(unsigned char* rec, uint32_t length, const CvtLayout& l) {
  for (size_t i = 0; i < l.n32; i++)
    if (l.u32[i] + 4u <= length) DaPutHost32(rec + l.u32[i], DaGetBe32(rec + l.u32[i]));
  for (size_t i = 0; i < l.n16; i++)
    if (l.u16[i] + 2u <= length) DaPutHost16(rec + l.u16[i], DaGetBe16(rec + l.u16[i]));
}

static void CvtNone(unsigned char*, uint32_t) {}
static void StartToNet(unsigned char* r, uint32_t n) { ToNet(r, n, startLayout); }
static void StartToHost(unsigned char* r, uint32_t n) { ToHost(r, n, startLayout); }
static void AttrToNet(unsigned char* r, uint32_t n) { ToNet(r, n, attrLayout); }
static void AttrToHost(unsigned char* r, uint32_t n) { ToHost(r, n, attrLayout); }
static void DataToNet(unsigned char* r, uint32_t n) { ToNet(r, n, dataLayout); }
static void DataToHost(unsigned char* r, uint32_t n) { ToHost(r, n, dataLayout); }
static void ErrToNet(unsigned char* r, uint32_t n) { ToNet(r, n, errLayout); }
static void ErrToHost(unsigned char* r, uint32_t n) { ToHost(r, n, errLayout); }
static void ObjEndToNet(unsigned char* r, uint32_t n) { ToNet(r, n, objEndLayout); }
static void ObjEndToHost(unsigned char* r, uint32_t n) { ToHost(r, n, objEndLayout); }
static void EndToNet(unsigned char* r, uint32_t n) { ToNet(r, n, endLayout); }
static void EndToHost(unsigned char* r, uint32_t n) { ToHost(r, n, endLayout); }
static void WideToNet(unsigned char* r, uint32_t n) { ToNet(r, n, wideLayout); }
static void WideToHost(unsigned char* r, uint32_t n) { ToHost(r, n, wideLayout); }
static void EncToNet(unsigned char* r, uint32_t n) { ToNet(r, n, encLayout); }
static void EncToHost(unsigned char* r, uint32_t n) { ToHost(r, n, encLayout); }

const DaCvtRow cvtTypeTbl[] = {
    {DA_REC_OBJ_DATA, DataToNet, DataToHost},
    {DA_REC_OBJ_ATTR, AttrToNet, AttrToHost},
    {DA_REC_TYPE12, AttrToNet, AttrToHost},
    {DA_REC_TYPE8, WideToNet, WideToHost},
    {DA_REC_TYPE10, WideToNet, WideToHost},
    {DA_REC_TYPE9, DataToNet, DataToHost},
    {DA_REC_OBJ_END, ObjEndToNet, ObjEndToHost},
    {DA_REC_OBJ_SYS, CvtNone, CvtNone},
    {DA_REC_OBJ_ERR, ErrToNet, ErrToHost},
    {DA_REC_START, StartToNet, StartToHost},
    {DA_REC_END, EndToNet, EndToHost},
    {DA_REC_PAD, CvtNone, CvtNone},
    {DA_REC_ENCRYPT, EncToNet, EncToHost},
    {-1, nullptr, nullptr},
};

DaCvtFn DaCvtFind(int32_t type, DaCvtDir dir) {
  for (const DaCvtRow* row = cvtTypeTbl;; row++) {
    DaCvtFn fn = dir == DA_CVT_TO_NET ? row->hostToNet : row->netToHost;
    if (row->type == type) return fn;
    if (fn == nullptr) return nullptr;
  }
}

void HostNetRec(unsigned char* rec) {
  DbgFcnIn(rcsid, __LINE__, "HostNetRec", 195, "(%p)", (void*)rec);
  if (rec == nullptr) ErhAssert("HostNetRec", rcsid, __LINE__);
  DaCvtFn fn = DaCvtFind((int32_t)DaGetHost32(rec + 4), DA_CVT_TO_NET);
  if (fn == nullptr) ErhAssert("HostNetRec", rcsid, __LINE__);
  fn(rec, DaGetHost32(rec + 20));
  for (int i = 0; i < 6; i++) DaPutBe32(rec + 4 * i, DaGetHost32(rec + 4 * i));
  DbgFcnOut(rcsid, __LINE__, "HostNetRec", 195, "%s", "(void)");
}

void NetHostRec(unsigned char* rec) {
  DbgFcnIn(rcsid, __LINE__, "NetHostRec", 195, "(%p)", (void*)rec);
  if (rec == nullptr) ErhAssert("NetHostRec", rcsid, __LINE__);
  for (int i = 0; i < 6; i++) DaPutHost32(rec + 4 * i, DaGetBe32(rec + 4 * i));
  DaCvtFn fn = DaCvtFind((int32_t)DaGetHost32(rec + 4), DA_CVT_TO_HOST);
  if (fn == nullptr) ErhAssert("NetHostRec", rcsid, __LINE__);
  fn(rec, DaGetHost32(rec + 20));
  DbgFcnOut(rcsid, __LINE__, "NetHostRec", 195, "%s", "(void)");
}
