// Install paths of the product and their build-time defaults.
#include "cmn/os/panpaths.h"

#ifndef ZELT_ROOT
// Defines the path buffers and builds each default at compile time by joining ZELT_ROOT to a fixed
// directory. ZELT_ROOT must therefore be a string literal; with "/x", cmnPanTmp starts as
// "/x/var/opt/zelt/tmp".
#define ZELT_ROOT ""
#endif

char cmnPanBase[1024] = ZELT_ROOT "/opt/zelt";
char cmnPanBaseAppData[1024] = ZELT_ROOT "/opt/zelt";
char cmnPanBaseSAppData[1024] = ZELT_ROOT "/opt/zelt";
char cmnPanLBin[1024] = ZELT_ROOT "/opt/zelt/lbin";
char cmnPanLib[1024] = ZELT_ROOT "/opt/zelt/lib";
char cmnPanLib64[1024] = ZELT_ROOT "/opt/zelt/lib64";
// One macro feeds both the writable buffer and the constant, so the default stays available after
// a host changes cmnPanNls.
#define PAN_NLS_DEFAULT ZELT_ROOT "/opt/zelt/lib/nls"
char cmnPanNls[1024] = PAN_NLS_DEFAULT;
const char cmnPanNlsDefault[] = PAN_NLS_DEFAULT;
char cmnPanConfig[1024] = ZELT_ROOT "/etc/opt/zelt/server";
char cmnPanConfigClient[1024] = ZELT_ROOT "/etc/opt/zelt/client";
char cmnPanClientCertificates[1024] = ZELT_ROOT "/etc/opt/zelt/client/certificates";
char cmnPanLog[1024] = ZELT_ROOT "/var/opt/zelt/log";
char cmnPanLogCM[1024] = ZELT_ROOT "/var/opt/zelt/server/log";
char cmnPanTmp[1024] = ZELT_ROOT "/var/opt/zelt/tmp";
char cmnPanEnhincrDB[1024] = ZELT_ROOT "/var/opt/zelt/enhincrdb";
char cmnPanSessMsg[1024] = ZELT_ROOT "/var/opt/zelt/server/db80/msg";
