// Install paths of the product: directories without a trailing separator.
// Defaults carry the build-time prefix ZELT_ROOT (empty in a product build).
#pragma once

// Install base ("/opt/zelt"): holds the client option file .zeltrc.
extern char cmnPanBase[1024];

// Message catalogues ("/opt/zelt/lib/nls"): one subdirectory per locale, each
// holding zelt.cat.
extern char cmnPanNls[1024];
