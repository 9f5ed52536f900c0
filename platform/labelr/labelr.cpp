// Branding library stand-in: a fixed table of the product's texts.  The
// programs load it at run time and ask for texts by number.
#include "labelr.h"

#include <cstddef>

namespace {

struct BrandText {
  int id;
  const char* text;
};

const BrandText kTexts[] = {
    {1, "Zelt"},
    {2, "QZ Lumaxo"},
    {3, "Torvane"},
    {LABELR_PRODUCT_NAME, "QZ Lumaxo Torvane II"},
    {5, "Zelt disk agents"},
    {LABELR_VERSION, "A.09.00"},
};

}  // namespace

extern "C" const char* GetBrandString(int id) {
  for (const BrandText& t : kTexts) {
    if (t.id == id) return t.text;
  }
  return nullptr;
}
