// Conversions between arrays of string Variants and argument vectors.
#include "cmn/container/argv.h"
#include "cmn/var/var.h"
#include "cmn/var/varint.h"
#include "cmn/var/varstr.h"

// Copies an argument vector into an array of strings and back, one element per argument; a vector
// without items gives an undefined Variant, not an empty array.
Variant* CmnVarFromArgv(Variant* result, const ArgvVector* vector) {
  Variant local = VarUndef;
  if (vector != nullptr && vector->count > 0 && vector->items != nullptr) {
    CmnVarArrayNew(&local, VarUndef);
    for (int32_t i = 0; i < vector->count; i++) {
      Variant s;
      CmnVarArrayAppend(&local, *CmnVarNewString(&s, vector->items[i]));
    }
  }
  return VarHandOut(result, &local);
}

int CmnVarToArgv(const Variant* array, ArgvVector* vector) {
  // Returns before the vector is touched, so its old arguments stay.
  if (!VarIsDefined(array)) return 0;
  if (VarKind(array) != var_type_array || vector == nullptr) return -1;
  ArgvFree(vector);
  for (int32_t i = 0; i < array->len; i++) {
    const char* text = CmnVarGetString(&array->data.items[i]);
    // An element without text still takes a place, as "".
    ArgvAddCopy(vector, text != nullptr ? text : "");
  }
  return vector->count;
}
