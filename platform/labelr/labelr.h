// Branding library: the product's names and version texts by number.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Text numbers the common library asks for.
#define LABELR_PRODUCT_NAME 4
#define LABELR_VERSION 100

// The text with number `id` (static storage, never to be freed), or NULL for
// a number the library does not know.
const char* GetBrandString(int id);

#ifdef __cplusplus
}
#endif
