// Install paths of the product: directories without a trailing separator.
// Defaults carry the build-time prefix ZELT_ROOT (empty in a product build).
#pragma once

// Install base ("/opt/zelt"): holds the client option file .zeltrc.
extern char cmnPanBase[1024];
