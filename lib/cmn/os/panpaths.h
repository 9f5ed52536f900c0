// Install paths of the product: exported directory names, each without a
// trailing separator, in buffers of 1024 bytes.  Defaults carry the build-time
// prefix ZELT_ROOT (empty in a product build, a folder of the build tree in
// the test build).  A host program may set them before the library starts;
// an embedding host fills the base, application-data, log and tmp
// directories through its directories callback.
#pragma once

// Install base ("/opt/zelt"): the client option file .zeltrc, patch markers.
extern char cmnPanBase[1024];
// Application-data base ("/opt/zelt"); used when the library is embedded.
extern char cmnPanBaseAppData[1024];
// Shared application-data base ("/opt/zelt"); used when embedded.
extern char cmnPanBaseSAppData[1024];
// Programs and scripts run by the library ("/opt/zelt/lbin").
extern char cmnPanLBin[1024];
// Libraries ("/opt/zelt/lib") and 64-bit libraries ("/opt/zelt/lib64").
extern char cmnPanLib[1024];
extern char cmnPanLib64[1024];
// Message catalogues, one folder per locale ("/opt/zelt/lib/nls"), and the
// built-in default of it.
extern char cmnPanNls[1024];
extern const char cmnPanNlsDefault[];
// Server configuration ("/etc/opt/zelt/server").
extern char cmnPanConfig[1024];
// Client configuration: cell_server, firewall ("/etc/opt/zelt/client").
extern char cmnPanConfigClient[1024];
// Client certificates ("/etc/opt/zelt/client/certificates").
extern char cmnPanClientCertificates[1024];
// Shared log files such as debug.log ("/var/opt/zelt/log").
extern char cmnPanLog[1024];
// Cell manager log directory ("/var/opt/zelt/server/log").
extern char cmnPanLogCM[1024];
// Temporary files ("/var/opt/zelt/tmp").
extern char cmnPanTmp[1024];
// Incremental catalogue databases ("/var/opt/zelt/enhincrdb").
extern char cmnPanEnhincrDB[1024];
// Session message directory ("/var/opt/zelt/server/db80/msg").
extern char cmnPanSessMsg[1024];
