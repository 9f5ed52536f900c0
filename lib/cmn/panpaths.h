// Install paths of the product: exported directory names without a trailing
// separator.  Their defaults lie under /opt/zelt, /etc/opt/zelt and
// /var/opt/zelt, prefixed at build time by ZELT_ROOT so that a test build
// never touches the machine's own install tree.  A host program may set them
// before the library starts.
#pragma once

// The directory of the message catalogues: one subdirectory per locale, each
// holding zelt.cat (default "/opt/zelt/lib/nls").
extern char cmnPanNls[1024];
