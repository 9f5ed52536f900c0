// GUID text and generation.  Generation tries its sources in a fixed order;
// each one that fails falls through to the next, so a valid record always
// gets a GUID.  What the process learnt about the library (loaded once) and
// the uuidgen program (off after its first failure) is kept for its life.
#include "cmn/id/guid.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/os/cmnfiledir.h"
#include "cmn/os/cmnlib.h"
#include "cmn/report/erh.h"
#include "cmn/run/runscript.h"
#include "cmn/trace/dbg.h"

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/guid.cpp#1 $";

static const char kKernelFile[] = "/proc/sys/kernel/random/uuid";
static const char kLibrary[] = "libuuid.so.1";
static const char kProgram[] = "/usr/bin/uuidgen";

// Sources in use (the test hook may replace them) and what was learnt.
static std::string kernelFile = kKernelFile;
static std::string libraryName = kLibrary;
static std::string programPath = kProgram;
typedef void (*UuidGenerateFn)(unsigned char out[16]);
static bool libraryTried;
static UuidGenerateFn uuidGenerate;
static bool programOff;

char* StrFromGuid(char* buf, const Guid* guid) {
  static const Guid zero = {};
  const Guid* g = guid != nullptr ? guid : &zero;
  char* out = buf != nullptr ? buf : CmnGetPtd()->guidText;
  snprintf(out, GUID_TEXT_LEN + 1, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g->data1, g->data2, g->data3,
           g->data4[0], g->data4[1], g->data4[2], g->data4[3], g->data4[4], g->data4[5], g->data4[6], g->data4[7]);
  return out;
}

int StrToGuid(Guid* guid, const char* text) {
  if (guid == nullptr || text == nullptr || *text == '\0') return 0;
  unsigned int d1 = 0;
  unsigned short d2 = 0, d3 = 0, b[8] = {};
  int n = sscanf(text, "%x-%hx-%hx-%2hx%2hx-%2hx%2hx%2hx%2hx%2hx%2hx", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                 &b[4], &b[5], &b[6], &b[7]);
  if (n != 11) return 0;
  guid->data1 = d1;
  guid->data2 = d2;
  guid->data3 = d3;
  for (int i = 0; i < 8; i++) guid->data4[i] = (uint8_t)b[i];
  return 1;
}

int GuidIsValid(const Guid* guid) {
  if (guid == nullptr) return 0;
  // Any non-zero field counts; a sum of the fields could wrap to zero.
  if (guid->data1 != 0 || guid->data2 != 0 || guid->data3 != 0) return 1;
  for (uint8_t b : guid->data4) {
    if (b != 0) return 1;
  }
  return 0;
}

static bool FromKernelFile(Guid* guid) {
  char text[39];
  int n = readfile(kernelFile.c_str(), text, sizeof text - 1);
  if (n < 0) return false;
  text[n] = '\0';
  return StrToGuid(guid, text) == 1;
}

static bool FromLibrary(Guid* guid) {
  if (!libraryTried) {
    libraryTried = true;
    // A host without the library is the normal case: the failed load must not
    // leave its error behind, nor wipe an error the caller had marked.
    ErhPtd* e = ErhGetErrorPtr();
    ErhPtd saved;
    if (e != nullptr) saved = *e;
    void* handle = ZR4_LoadLibraryNow(libraryName.c_str());
    if (e != nullptr) *e = saved;
    if (handle != nullptr) uuidGenerate = reinterpret_cast<UuidGenerateFn>(dlsym(handle, "uuid_generate"));
  }
  if (uuidGenerate == nullptr) return false;
  unsigned char b[16];
  uuidGenerate(b);
  // The bytes are in text order, so the fields take them most significant
  // first and StrFromGuid shows the library's own text form.
  guid->data1 = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
  guid->data2 = (uint16_t)(b[4] << 8 | b[5]);
  guid->data3 = (uint16_t)(b[6] << 8 | b[7]);
  memcpy(guid->data4, b + 8, 8);
  return true;
}

static bool FromProgram(Guid* guid) {
  // The program is named by its full path; its output (standard error
  // joined) is collected in the record.
  CmnRunScriptParams run = {};
  run.flags = CMN_RUN_SEARCH_PATH | CMN_RUN_COLLECT;
  const char* argv[] = {programPath.c_str(), nullptr};
  bool ok = CmnRunScriptEx(1, argv, &run) == 0 && run.exitCode == 0;
  std::string output = run.collected.data != nullptr ? std::string(run.collected.data, run.collected.used) : "";
  CmnBufferFree(&run.collected);
  if (ok) {
    size_t start = output.find_first_not_of("\r\n\t ");
    size_t end = output.find_first_of("\r\n\t ", start);
    ok = start != std::string::npos && StrToGuid(guid, output.substr(start, end - start).c_str()) == 1;
  }
  if (!ok) {
    programOff = true;
    DbgPlain(30, "[CmnGenerateGuid] %s gave no GUID; not used again", programPath.c_str());
  }
  return ok;
}

// The last resort: the process id, and random bytes for every other field
// so that the GUID cannot be guessed.  Without random bytes the time and
// rand() fill the fields.
static void FromProcess(Guid* guid) {
  guid->data1 = (uint32_t)getpid();
  unsigned char b[12];
  size_t have = 0;
  while (have < sizeof b) {
    ssize_t n = getrandom(b + have, sizeof b - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += (size_t)n;
  }
  if (have == sizeof b) {
    guid->data2 = (uint16_t)(b[0] << 8 | b[1]);
    guid->data3 = (uint16_t)(b[2] << 8 | b[3]);
    memcpy(guid->data4, b + 4, 8);
    return;
  }
  uint32_t now = (uint32_t)CmnNow();
  guid->data2 = (uint16_t)(now & 0xFFFF);
  guid->data3 = (uint16_t)(now >> 16);
  uint32_t r = (uint32_t)rand();
  memcpy(guid->data4, &r, 4);
}

int CmnGenerateGuid(Guid* guid, int flags) {
  if (guid == nullptr) return -1;
  *guid = Guid{};
  if (FromKernelFile(guid)) return 0;
  if (FromLibrary(guid)) return 0;
  if ((flags & CMN_GUID_NO_PROGRAM) == 0 && !programOff && FromProgram(guid)) return 0;
  FromProcess(guid);
  return 0;
}

void CmnGuidTestSetSources(const char* kernel, const char* library, const char* program) {
  kernelFile = kernel != nullptr ? kernel : kKernelFile;
  libraryName = library != nullptr ? library : kLibrary;
  programPath = program != nullptr ? program : kProgram;
  libraryTried = false;
  uuidGenerate = nullptr;
  programOff = false;
}
