// Record converters between host and stream byte order.
//
// The body converters of `cvtTypeTbl` are the converters of the layout
// tables (dalayout.h): each rewrites in place the u32 and u16 fields of its
// layout that lie inside the record's stated length.  The header is
// converted by HostNetRec/NetHostRec themselves, through the record-header
// table, after the body on the way out (the type is read in host order) and
// before it on the way in.
#include "zr4df/dacvt.h"

#include "cmn/trace/dbgstack.h"
#include "cmn/report/erh.h"
#include "zr4df/dalayout.h"

static const char rcsid[] = "$Id: /src/lib/zr4df/dacvt.cpp#1 $";

// A layout's two converters.  Rows that share a layout share the very same
// functions; types 2 and 7 share those of the layout without fields, which
// do nothing.
#define DA_CVT(layout) DaLayoutToNet<layout>, DaLayoutToHost<layout>

const DaCvtRow cvtTypeTbl[] = {
    {DA_REC_OBJ_DATA, DA_CVT(daObjDataLayout)},
    {DA_REC_OBJ_ATTR, DA_CVT(daObjAttrLayout)},
    {DA_REC_TYPE12, DA_CVT(daObjAttrLayout)},
    {DA_REC_TYPE8, DA_CVT(daWideAttrLayout)},
    {DA_REC_TYPE10, DA_CVT(daWideAttrLayout)},
    {DA_REC_TYPE9, DA_CVT(daObjDataLayout)},
    {DA_REC_OBJ_END, DA_CVT(daObjEndLayout)},
    {DA_REC_OBJ_SYS, DA_CVT(daOpaqueLayout)},
    {DA_REC_OBJ_ERR, DA_CVT(daObjErrLayout)},
    {DA_REC_START, DA_CVT(daStartLayout)},
    {DA_REC_END, DA_CVT(daEndLayout)},
    {DA_REC_PAD, DA_CVT(daOpaqueLayout)},
    {DA_REC_ENCRYPT, DA_CVT(daEncryptLayout)},
    {-1, nullptr, nullptr},
};
#undef DA_CVT

DaCvtFn DaCvtFind(int32_t type, DaCvtDir dir) {
  for (const DaCvtRow* row = cvtTypeTbl;; row++) {
    DaCvtFn fn = dir == DA_CVT_TO_NET ? row->hostToNet : row->netToHost;
    if (row->type == type) return fn;
    if (fn == nullptr) return nullptr;
  }
}

void HostNetRec(unsigned char* rec) {
  if (rec == nullptr) ErhAssert("HostNetRec", rcsid, __LINE__);
  DaCvtFn fn = DaCvtFind((int32_t)DaFieldGetHost(daRecTypeField, rec), DA_CVT_TO_NET);
  if (fn == nullptr) ErhAssert("HostNetRec", rcsid, __LINE__);
  fn(rec, DaFieldGetHost(daRecLengthField, rec));
  DaLayoutToNet<daRecHeaderLayout>(rec, DA_REC_HDR_SIZE);
}

void NetHostRec(unsigned char* rec) {
  if (rec == nullptr) ErhAssert("NetHostRec", rcsid, __LINE__);
  DaLayoutToHost<daRecHeaderLayout>(rec, DA_REC_HDR_SIZE);
  DaCvtFn fn = DaCvtFind((int32_t)DaFieldGetHost(daRecTypeField, rec), DA_CVT_TO_HOST);
  if (fn == nullptr) ErhAssert("NetHostRec", rcsid, __LINE__);
  fn(rec, DaFieldGetHost(daRecLengthField, rec));
}
