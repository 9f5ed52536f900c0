// Message catalogue files and look-ups.
//
// Two static descriptors hold open catalogues and are used by catopen in turn;
// a descriptor is released before it is reused.  An open descriptor either
// maps its whole file (base, length) or, when mapping fails, keeps a heap copy
// of header and index with the file open for reading texts.  At open the index
// is checked to lie inside the file and each set 0..255 gets the range of its
// entries, so a look-up is one binary search over that range; the entry found
// must belong to the set and its text must start inside the file.
#include "cmn/report/nls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cmn/core/catsets.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/os/panpaths.h"
#include "cmn/os/zr4file.h"
#include "cmn/text/path.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/lib/cmn/nls.cpp#1 $";

// The code reads two header fields, the magic at offset 0 and the entry count at offset 4. An
// index entry holds the set at offset 0, the message number at 4 and the text offset at 8, all
// little-endian.
#define CAT_HEADER_SIZE 12u
#define CAT_ENTRY_SIZE 12u
// One byte less than the text buffers need: getrawmessage writes a terminator at buf[n] with n up
// to 4095, so nlsRawText must hold at least 4096 bytes.
#define CAT_TEXT_MAX 4095
#define CAT_RETRIES 10

static CatDescriptor catDescriptors[2];
// Index of the descriptor the next catopen takes. It flips on failed opens too: if "de_DE" fails
// in 0 and "de" opens in 1, the "C" catalogue lands in 0. Handles point into the array, so a third
// open empties the descriptor behind the oldest one.
static int catNext;

// <dir>/<locale>/zelt.cat into a 1024-byte path; -1 (traced) when it does not fit.
static int CataloguePath(char* path, const char* dir, const char* locale) {
  return PathFormatVA(path, "%s/%s/%s", dir, locale, NLS_CAT_FILE) < 0 ? -1 : 0;
}

// ---- The file -------------------------------------------------------------

static uint32_t Le32(const unsigned char* p) {
  // Assembling bytes works at any alignment and on any host byte order. The casts come before the
  // shifts because a byte promoted to int could overflow when shifted by 24. Bytes 01 02 00 00
  // give 0x201, or 513.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

static const unsigned char* Entry(const CatDescriptor* d, uint32_t i) {
  // The widening to 64 bits keeps a large index from wrapping. Entry 2 starts at 12 + 24 = 36. The
  // caller must keep i below a count that IndexFits has accepted.
  return d->base + CAT_HEADER_SIZE + static_cast<uint64_t>(CAT_ENTRY_SIZE) * i;
}

static uint64_t TextArea(const CatDescriptor* d) {
  // Text offsets in the index count from here, the first byte after the last entry: with 3 entries
  // that is 12 + 36 = 48.
  return CAT_HEADER_SIZE + static_cast<uint64_t>(CAT_ENTRY_SIZE) * d->count;
}

static int Release(CatDescriptor* d) {
  // Only the result of munmap is reported, with errno as munmap left it; the result of close is
  // dropped.
  int rc = 0;
  // The flag decides who owns base, heap or mapping, so it must be read before it is cleared
  // below. A descriptor still in its zeroed start state has neither the flag nor a base, so its
  // descriptor value 0 is not closed by mistake.
  if ((d->flags & NLS_CAT_READMODE) != 0) {
    if (d->descriptor >= 0) cmnSys.close(d->descriptor);
    safe_free(d->base, rcsid, __LINE__);
  } else if (d->base != nullptr) {
    rc = munmap(d->base, d->length);
  }
  d->flags = 0;
  d->base = nullptr;
  d->length = 0;
  d->descriptor = -1;
  d->count = 0;
  d->fileSize = 0;
  return rc;
}

// Reads exactly n bytes; false (errno set, EIO for a short file) otherwise.
static bool ReadFull(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on from what it has. With n of
  // 0, as for an index without entries, it succeeds without reading.
  while (got < n) {
    ssize_t r = cmnSys.read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) {
      errno = EIO;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

static bool IndexFits(uint32_t count, uint64_t size) {
  // Computed in 64 bits, so a huge count from the file cannot wrap to a small size. A 36-byte file
  // just holds 2 entries; a count of 3 needs 48 and is refused.
  return CAT_HEADER_SIZE + static_cast<uint64_t>(CAT_ENTRY_SIZE) * count <= size;
}

static CatDescriptor* OpenFailed(CatDescriptor* d, const char* path, int err) {
  Release(d);
  // A missing file is an ordinary step while the locale chain is tried, so it is left out of the
  // trace here.
  if (err != ENOENT) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "[%s] CmnMapFile(%s) failed, errcode=%d", "catopen", path, err);
  }
  // Set last, because releasing and tracing may change errno; the caller hands in the value it saw
  // as err for the same reason.
  errno = err;
  return NLS_CAT_NONE;
}

static CatDescriptor* WrongFormat(CatDescriptor* d, const char* path) {
  Release(d);
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgPlain(-2, "[%s] catopen(): Wrong file format [file=%s]", "catopen", path);
  errno = EINVAL;
  return NLS_CAT_NONE;
}

// The count comes by value: catopen passes d->count, which Release sets to 0 before the trace line
// prints it.
static CatDescriptor* IndexTooLarge(CatDescriptor* d, const char* path, uint32_t count) {
  Release(d);
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgPlain(-2, "[%s] catopen(): Index of %u entries does not fit in the file [file=%s]", "catopen", count, path);
  errno = EINVAL;
  return NLS_CAT_NONE;
}

// Read mode: header and index into the heap, the file kept open for texts.
static CatDescriptor* OpenReadMode(CatDescriptor* d, const char* path, uint64_t size) {
  int fd = ZR4_OpenFile(path, 0, ZR4_OPEN_EXISTING);
  if (fd < 0) return OpenFailed(d, path, errno);
  // Flag and descriptor are stored before anything is read, so each failure return below closes
  // the file through Release.
  d->flags = NLS_CAT_READMODE;
  d->descriptor = fd;
  unsigned char header[CAT_HEADER_SIZE];
  if (!ReadFull(fd, header, sizeof header)) return OpenFailed(d, path, errno);
  if (Le32(header) != NLS_CAT_MAGIC) return WrongFormat(d, path);
  uint32_t count = Le32(header + 4);
  // Checked before the allocation, so a bad count cannot ask for more memory than the file has
  // bytes.
  if (!IndexFits(count, size)) return IndexTooLarge(d, path, count);
  size_t bytes = CAT_HEADER_SIZE + static_cast<size_t>(CAT_ENTRY_SIZE) * count;
  d->base = static_cast<unsigned char*>(safe_malloc(bytes, rcsid, __LINE__));
  memcpy(d->base, header, sizeof header);
  // The file position already stands after the 12 header bytes, so the read carries on with the
  // first entry. The count field is left to catopen, which takes it from the header copy.
  if (!ReadFull(fd, d->base + CAT_HEADER_SIZE, bytes - CAT_HEADER_SIZE)) return OpenFailed(d, path, errno);
  return d;
}

CatDescriptor* catopen(const char* path, int /*flags*/) {
  CatDescriptor* d = &catDescriptors[catNext];
  // Flipped before the outcome is known, so two opens in a row use different descriptors even if
  // the first fails.
  catNext ^= 1;
  Release(d);  // a previous catalogue in this descriptor is unmapped or closed first
  if (path == nullptr) return OpenFailed(d, "", EINVAL);

  int fd = ZR4_OpenFile(path, 0, ZR4_OPEN_EXISTING);
  if (fd < 0) return OpenFailed(d, path, errno);
  off_t end = cmnSys.lseek(fd, 0, SEEK_END);
  if (end < 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    cmnSys.close(fd);
    return OpenFailed(d, path, err);
  }
  uint64_t size = static_cast<uint64_t>(end);
  // Guarantees that the magic and count reads below stay inside the mapping; an empty file is
  // refused here as well, before mmap, which rejects a length of 0.
  if (size < CAT_HEADER_SIZE) {
    cmnSys.close(fd);
    return WrongFormat(d, path);
  }
  void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  int mapErr = errno;
  // The mapping stays valid without the descriptor. If mapping failed, OpenReadMode opens the file
  // again by its path.
  cmnSys.close(fd);
  if (map != MAP_FAILED) {
    // Base and length are filled in before the checks so that a refused file is unmapped by
    // Release.
    d->base = static_cast<unsigned char*>(map);
    d->length = size;
    if (Le32(d->base) != NLS_CAT_MAGIC) return WrongFormat(d, path);
    d->count = Le32(d->base + 4);
    if (!IndexFits(d->count, size)) return IndexTooLarge(d, path, d->count);
  } else {
    DbgPlain(-2, "[CmnMapFile] mmap(%s) failed: %d (%s)", path, mapErr, strerror(mapErr));
    // OpenReadMode has already released the descriptor, traced the reason where needed and set
    // errno.
    if (OpenReadMode(d, path, size) == NLS_CAT_NONE) return NLS_CAT_NONE;
    d->count = Le32(d->base + 4);
  }
  d->fileSize = size;

  for (int s = 0; s < 256; s++) {
    // first above last marks a set without entries, which getrawmessage tests before it searches.
    d->sets[s].first = 0xFFFFFFFFu;
    d->sets[s].last = 0;
  }
  // A range runs from the lowest to the highest index of its set and may enclose others: sets 1,
  // 1, 2, 1 give set 1 the range 0 to 3, including the entry of set 2. The search also relies on
  // message numbers rising within the range.
  for (uint32_t i = 0; i < d->count; i++) {
    uint32_t set = Le32(Entry(d, i));
    if (set > 255) continue;  // not a set of this format: never found
    if (i < d->sets[set].first) d->sets[set].first = i;
    if (i > d->sets[set].last) d->sets[set].last = i;
  }
  // Set only after the ranges are complete. The flag is added rather than assigned, so that the
  // read mode flag survives for Release and getrawmessage.
  d->flags |= NLS_CAT_OPEN;
  return d;
}

int catclose(CatDescriptor* handle) {
  // Release clears the flags, so closing the same handle again returns 0 without doing anything,
  // until the descriptor is opened anew.
  if (handle == nullptr || handle == NLS_CAT_NONE || (handle->flags & NLS_CAT_OPEN) == 0) return 0;
  return Release(handle);
}

static char* Missing(char* defaultText) {
  // ENOMSG marks a definite miss; NlsCatGetsRetry gives up on it but retries other errors.
  errno = ENOMSG;
  return defaultText;
}

char* getrawmessage(CatDescriptor* handle, int set, int number, char* defaultText) {
  // Failure is shown by returning the defaultText pointer itself, so callers compare pointers, not
  // text. This path leaves errno alone; NlsCatGetsRetry recognises it with IsOpen.
  if (handle == nullptr || handle == NLS_CAT_NONE || handle->base == nullptr) return defaultText;
  if (set < 0 || set > 255) return Missing(defaultText);
  CatSetRange r = handle->sets[set];
  if (r.first > r.last || r.last >= handle->count) return Missing(defaultText);

  // Signed 64-bit bounds let high become -1 when the wanted number is below entry 0; an unsigned
  // value would wrap to a huge index.
  int64_t low = r.first;
  int64_t high = r.last;
  uint32_t wanted = static_cast<uint32_t>(number);
  const unsigned char* e;
  for (;;) {
    // For the range 4 to 9 the first probe is 6; a smaller wanted number sets high to 5 and the
    // next probe is 4. When the bounds cross, the number is not there.
    if (high < low || high >= static_cast<int64_t>(handle->count)) return Missing(defaultText);
    int64_t middle = (low + high) / 2;
    e = Entry(handle, static_cast<uint32_t>(middle));
    uint32_t n = Le32(e + 4);
    if (n == wanted) break;
    if (wanted < n) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  // An unsorted file can put another set's entry in this set's range.
  if (Le32(e) != static_cast<uint32_t>(set)) return Missing(defaultText);
  // The offset is any 32-bit value from the file, so the sum is made in 64 bits and then compared
  // with the file size. Passing the test means at least one byte of text can be read.
  uint64_t pos = TextArea(handle) + Le32(e + 8);
  if (pos >= handle->fileSize) return Missing(defaultText);

  // The result shares one buffer, so the next look-up that reaches this point overwrites it.
  char* buf = CmnGetPtd()->nlsRawText;
  if ((handle->flags & NLS_CAT_READMODE) == 0) {
    // The text ends at its NUL, at the end of the file or after 4095 bytes, whichever comes first.
    // With 5 bytes left and no NUL, 5 bytes are copied and terminated.
    uint64_t room = handle->length - pos;
    size_t n = room < CAT_TEXT_MAX ? static_cast<size_t>(room) : CAT_TEXT_MAX;
    const void* nul = memchr(handle->base + pos, '\0', n);
    if (nul != nullptr) n = static_cast<size_t>(static_cast<const unsigned char*>(nul) - (handle->base + pos));
    memcpy(buf, handle->base + pos, n);
    buf[n] = '\0';
  } else {
    if (cmnSys.lseek(handle->descriptor, static_cast<off_t>(pos), SEEK_SET) < 0) {
      int err = errno;
      DbgMessageM(rcsid, __LINE__, -2, "");
      DbgPlain(-2, "[%s] catgets: lseek(%lld) failed, errcode=%d", "getrawmessage", static_cast<long long>(pos), err);
      // Tracing may change errno, and NlsCatGetsRetry decides by it whether to try again.
      errno = err;
      return defaultText;
    }
    ssize_t got;
    do {
      got = cmnSys.read(handle->descriptor, buf, CAT_TEXT_MAX);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      int err = errno;
      DbgMessageM(rcsid, __LINE__, -2, "");
      DbgPlain(-2, "[%s] catgets: read() failed, errcode=%d", "getrawmessage", err);
      errno = err;
      return defaultText;
    }
    // The read usually takes in following texts too; the NUL in the file ends the string before
    // them. This terminator serves a text that reaches the end of the file or fills the buffer.
    buf[got] = '\0';
  }
  // Done on the copy, since the mapping is read-only.
  StrUnescapeLine(buf);
  return buf;
}

// ---- The catalogue state -----------------------------------------------------

NlsCatalogState* NlsGetCatalogState(void) {
  static NlsCatalogState state = {0, NLS_CAT_NONE, NLS_CAT_NONE};
  CmnGlobalRec* g = cmnGlobal;
  // The static state is hung into cmnGlobal on first use. Calls made before cmnGlobal exists use
  // the same object, so catalogues opened early are still known afterwards.
  if (g != nullptr && g->catalogueState == nullptr) g->catalogueState = &state;
  return g != nullptr ? static_cast<NlsCatalogState*>(g->catalogueState) : &state;
}

void NlsResetCatalogs(void) {
  // Forgets the handles without closing them; an open descriptor is released when catopen next
  // comes round to it. NlsCloseAll is the call that closes at once.
  NlsCatalogState* st = NlsGetCatalogState();
  st->loaded = 0;
  st->localised = NLS_CAT_NONE;
  st->defaultCat = NLS_CAT_NONE;
}

void NlsCloseCatalog(CatDescriptor** handle) {
  if (handle == nullptr) return;
  // The handle is cleared even when closing fails, because Release has emptied the descriptor
  // either way.
  int rc = catclose(*handle);
  if (rc != 0) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "NlsCloseCatalog: catclose() failed: errcode=%d", errno);
  }
  *handle = NLS_CAT_NONE;
}

void NlsCloseAll(void) {
  NlsCatalogState* st = NlsGetCatalogState();
  NlsCloseCatalog(&st->localised);
  NlsCloseCatalog(&st->defaultCat);
  // The next NlsGetRawMessage sees 0 here and opens the catalogues again.
  st->loaded = 0;
}

// A locale name becomes a directory name below the catalogue directory: it
// must not be able to leave it.
static bool LocaleNameOk(const char* locale) {
  // Any ".." is refused, even inside a name such as "a..b". An empty name would yield the
  // catalogue directory itself.
  return locale[0] != '\0' && strchr(locale, '/') == nullptr && strstr(locale, "..") == nullptr;
}

char* NlsStripLocale(char* locale) {
  if (locale == nullptr) return nullptr;
  char* p;
  // Makes the name one step more general in place. "de_DE@euro" becomes "de_DE", then "de", then
  // "C", then NULL. "de_DE.iso885915" becomes "de_DE.iso88591", then "de.iso88591", then "de".
  // Callers loop until NULL, so every branch must shorten the name, or turn it into "C", for the
  // loop to end.
  if ((p = strstr(locale, "@euro")) != nullptr) {
    *p = '\0';
  } else if ((p = strstr(locale, "885915")) != nullptr) {
    p[5] = '\0';
  } else if ((p = strstr(locale, "8859-15")) != nullptr) {
    p[6] = '\0';
  } else if ((p = strchr(locale, '_')) != nullptr) {
    char* dot = strchr(p, '.');
    if (dot != nullptr) {
      // Drops the territory but keeps the codeset. Source and target overlap, hence memmove, and
      // the extra byte carries the terminator.
      memmove(p, dot, strlen(dot) + 1);
    } else {
      *p = '\0';
    }
  } else if ((p = strchr(locale, '.')) != nullptr) {
    *p = '\0';
  } else if (strcmp(locale, "C") == 0 || locale[0] == '\0') {
    return nullptr;
  } else {
    // The name is not empty here, so its buffer has room for "C" and the terminator.
    strcpy(locale, "C");
  }
  return locale;
}

char* NlsFindLocaleDir(char* path) {
  if (path == nullptr) return nullptr;
  // path must be a 1024-byte buffer holding the directory. On success it is extended with the
  // locale and the result points at that locale part; on failure it is cut back to what the caller
  // passed.
  size_t base = strlen(path);
  char locale[256];
  StrCopy(locale, cmnGlobal != nullptr ? cmnGlobal->locale : "C", 255);
  if (!LocaleNameOk(locale)) return nullptr;
  for (;;) {
    int n = snprintf(path + base, 1024 - base, "/%s", locale);
    // A name that did not fit counts as not found, so a truncated path is not tested.
    if (n > 0 && static_cast<size_t>(n) < 1024 - base && cmnSys.access(path, F_OK) == 0) return path + base + 1;
    path[base] = '\0';
    if (NlsStripLocale(locale) == nullptr) return nullptr;
  }
}

// The locale of the messages, as the environment sets it.
static void ChooseLocale(char* locale) {
  if (setlocale(LC_ALL, "") == nullptr) {
    DbgMessageM(rcsid, __LINE__, -1, "");
    DbgPlain(-1, "Failed to set locale from environment");
  }
  // A null second argument only queries the setting made above.
  const char* lc = setlocale(LC_MESSAGES, nullptr);
  const char* lang = getenv("LANG");
  if (lc == nullptr) lc = (lang != nullptr && *lang != '\0') ? lang : "C";
  StrCopy(locale, lc, 255);
  // Borrows the codeset from LANG if the name has none: "de_DE" with LANG "en_US.UTF-8" becomes
  // "de_DE.UTF-8".
  if (strcmp(locale, "C") != 0 && strchr(locale, '.') == nullptr && lang != nullptr) {
    const char* codeset = strchr(lang, '.');
    if (codeset != nullptr) StrCatBuf(locale, codeset, 255);
  }
  if (!LocaleNameOk(locale)) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    // Traced before the copy below, so that the refused name is still in the buffer.
    DbgPlain(-2, "NlsOpenCatalog: locale name refused, using \"C\": \"%s\"", locale);
    strcpy(locale, "C");
  }
}

#ifndef ZELT_BUILD_DIR
#define ZELT_BUILD_DIR ""
#endif

const char* NlsBuildCatalogueDir(const char* nlsDir, const char* exe) {
  static const char buildDir[] = ZELT_BUILD_DIR;
  static const char buildNls[] = ZELT_BUILD_DIR "/" NLS_BUILD_SUBDIR;
  size_t n = strlen(buildDir);
  // A catalogue directory other than cmnPanNlsDefault switches the fallback off.
  if (n == 0 || nlsDir == nullptr || exe == nullptr || strcmp(nlsDir, cmnPanNlsDefault) != 0) return nullptr;
  // The program lies in the build folder: a path below it, not one that only
  // begins with the same characters.
  if (strncmp(exe, buildDir, n) != 0 || exe[n] != '/') return nullptr;
  return buildNls;
}

// The build catalogue directory for this process (NlsBuildCatalogueDir of
// cmnPanNls and the running program), or NULL.
static const char* BuildFallback(void) {
  char exe[1024];
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = cmnSys.readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  exe[n] = '\0';
  return NlsBuildCatalogueDir(cmnPanNls, exe);
}

// The locale chain below `dir`: opens the first catalogue found (and the "C"
// catalogue beside it as the default) into the state.  0 with `locale` the
// one found, or -1 with *lastErr the errno of the last attempt.
static int OpenBelow(NlsCatalogState* st, const char* dir, char* locale, int* lastErr) {
  char path[1024];
  for (;;) {
    CatDescriptor* h = NLS_CAT_NONE;
    if (CataloguePath(path, dir, locale) == 0) {
      h = catopen(path, 0);
    } else {
      errno = ENAMETOOLONG;
    }
    // Saved at once, since the trace calls below may change errno before it reaches *lastErr.
    int err = errno;
    if (h != NLS_CAT_NONE) {
      DbgMessageM(rcsid, __LINE__, 1, "");
      DbgPlain(1, "Message catalog found: %s\n", path);
      if (cmnGlobal != nullptr) StrCopy(cmnGlobal->locale, locale, 255);
      st->localised = h;
      // When the catalogue found is already "C", there is no second one to load and defaultCat
      // keeps the value from NlsResetCatalogs.
      if (StrICmpA(locale, "C") != 0) {
        DbgPlain(11, "Loading default message catalog");
        CatDescriptor* c = NLS_CAT_NONE;
        if (CataloguePath(path, dir, "C") == 0) {
          // This open takes the other descriptor, so the catalogue just stored as localised stays
          // open.
          c = catopen(path, 0);
        } else {
          errno = ENAMETOOLONG;
        }
        // A missing default catalogue is only traced; the call still succeeds with the localised
        // one.
        if (c == NLS_CAT_NONE) {
          int cerr = errno;
          DbgMessageM(rcsid, __LINE__, -2, "");
          DbgPlain(-2, "NlsOpenCatalog: Cannot load default catalog, catopen() failed - errcode=%d, lang=\"%s\"!", cerr,
                   cmnGlobal != nullptr ? cmnGlobal->locale : locale);
        } else {
          DbgMessageM(rcsid, __LINE__, 1, "");
          DbgPlain(1, "Default message catalog found: %s\n", path);
        }
        st->defaultCat = c;
      }
      st->loaded = 1;
      return 0;
    }
    DbgMessageM(rcsid, __LINE__, 1, "");
    DbgPlain(1, "Tried to open message catalog %s => errcode=%d", path, err);
    *lastErr = err;
    // Shortens the caller's buffer, so after a failure the name first chosen is gone from it.
    if (NlsStripLocale(locale) == nullptr) return -1;
  }
}

int NlsOpenCatalog(void) {
  DbgFcnIn(rcsid, __LINE__, "NlsOpenCatalog", 11, "%s", "");
  NlsResetCatalogs();
  NlsCatalogState* st = NlsGetCatalogState();
  char locale[256];
  ChooseLocale(locale);
  if (cmnGlobal != nullptr) StrCopy(cmnGlobal->locale, locale, 255);
  char chosen[256];
  // OpenBelow wears locale down to the end of the chain; this copy lets the second directory start
  // again from the full name.
  StrCopy(chosen, locale, 255);

  int err = 0;
  int rc = OpenBelow(st, cmnPanNls, locale, &err);
  // A program run from its build folder, whose install tree has no
  // catalogue, takes the one its build made.
  const char* build = rc != 0 ? BuildFallback() : nullptr;
  if (build != nullptr) {
    StrCopy(locale, chosen, 255);
    // A second failure replaces err, so the trace below reports the last directory tried.
    rc = OpenBelow(st, build, locale, &err);
  }
  if (rc != 0) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "NlsOpenCatalog: catopen() failed - errcode=%d, lang=\"%s\"!", err,
             cmnGlobal != nullptr ? cmnGlobal->locale : chosen);
  }
  DbgFcnOut(rcsid, __LINE__, "NlsOpenCatalog", 11, "(int) %d", rc);
  return rc;
}

// ---- Look-ups -------------------------------------------------------------

static bool IsOpen(const CatDescriptor* h) {
  // The flag test also catches a handle whose descriptor has since been released.
  return h != nullptr && h != NLS_CAT_NONE && (h->flags & NLS_CAT_OPEN) != 0;
}

char* NlsCatGetsRetry(CatDescriptor* handle, char* buffer, int set, int number) {
  for (int attempt = 0; attempt < CAT_RETRIES; attempt++) {
    // buffer serves as default text and as failure mark: getting the same pointer back means no
    // text was found. It must hold NLS_FAIL_TEXT_SIZE bytes, as each failure branch writes its
    // message into it.
    char* text = getrawmessage(handle, set, number, buffer);
    if (text != buffer) return text;
    if (!IsOpen(handle)) {
      snprintf(buffer, NLS_FAIL_TEXT_SIZE, "Catalog not loaded, message #%d in set %d", number, set);
      DbgMessageM(rcsid, __LINE__, -2, "");
      DbgPlain(-2, "%s", buffer);
      return buffer;
    }
    // Asking again cannot change a miss. For an open catalogue the retries below therefore concern
    // read mode, where lseek or read can fail.
    if (errno == ENOMSG) {
      snprintf(buffer, NLS_FAIL_TEXT_SIZE, "Bad catalog access for message #%d in set %d", number, set);
      DbgMessageM(rcsid, __LINE__, -2, "");
      DbgDumpStack(-2);
      DbgPlain(-2, "%s", buffer);
      return buffer;
    }
    snprintf(buffer, NLS_FAIL_TEXT_SIZE, "catgets() failed, errno=%d, message #%d in set %d", errno, number, set);
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "%s", buffer);
    // The first failure prints 9, the tenth prints 0; after that the last failure text is
    // returned.
    DbgPlain(-2, "retries left: %d", CAT_RETRIES - 1 - attempt);
    CmnSleepStep(3);  // 10 ms
    errno = 0;
  }
  return buffer;
}

char* NlsGetRawMessage(int set, int number, int* found) {
  char* buf = CmnGetPtd()->nlsFailText;
  snprintf(buf, NLS_FAIL_TEXT_SIZE, "Bad catalog access for message #%d in set %d", number, set);
  if (found != nullptr) *found = 0;
  NlsCatalogState* st = NlsGetCatalogState();
  // Opened on first use. While opening fails, loaded stays 0 and each look-up tries again.
  if (!st->loaded) NlsOpenCatalog();
  if (!st->loaded) {
    snprintf(buf, NLS_FAIL_TEXT_SIZE, "Catalog not loaded, message #%d in set %d", number, set);
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "%s", buf);
    return buf;
  }
  char* text = NlsCatGetsRetry(st->localised, buf, set, number);
  if (text != buf) {
    if (found != nullptr) *found = 1;
    return text;
  }
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgPlain(-2, "Retrieving of message #%d in set %d from message catalog failed, tryign default catalog...", number,
           set);
  // The same buffer is used again, so the failure text of the first attempt is replaced if this
  // one fails too. A caller tells text from failure by *found, as the result is not NULL in either
  // case.
  text = NlsCatGetsRetry(st->defaultCat, buf, set, number);
  if (text != buf) {
    if (found != nullptr) *found = 1;
    return text;
  }
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgPlain(-2, "Retrieving of message #%d in set %d from default message catalog failed", number, set);
  return buf;
}

char* NlsGetMessageVA(int set, int number, NlsArgList args) {
  char format[CAT_TEXT_MAX + 1];
  // The format gets its own copy because the next look-up overwrites the buffer it came from.
  StrCopy(format, NlsGetRawMessage(set, number, nullptr), CAT_TEXT_MAX);
  CmnPtd* ptd = CmnGetPtd();
  NlsFormatTyped(ptd->nlsMessageText, sizeof ptd->nlsMessageText, format, args);
  return ptd->nlsMessageText;
}

static char* Keyword(int set, int n) {
  CmnPtd* ptd = CmnGetPtd();
  // Keywords have their own buffer, so a later message look-up leaves them intact.
  // NlsGetKeyword149 and NlsGetKeyword11 share it: the second call overwrites the text of the
  // first.
  StrCopy(ptd->nlsKeywordText, NlsGetRawMessage(set, n, nullptr), sizeof ptd->nlsKeywordText - 1);
  return ptd->nlsKeywordText;
}

char* NlsGetKeyword149(int n) { return Keyword(NLS_KEYWORD_LIST_SET, n); }
char* NlsGetKeyword11(int n) { return Keyword(NLS_KEYWORD_SET, n); }

#define NLS_DEFINE_LIMIT 100

int NlsGetDefine(int* result, int base, const char* word, int flags) {
  bool exact = (flags & NLS_DEFINE_EXACT) != 0;
  char wanted[256];
  // Word and catalogue text are both cut to 255 characters, so longer ones compare by their
  // beginning.
  StrCopy(wanted, word, 255);
  if (!exact) StrToUpper(wanted);
  static const int sets[2] = {NLS_KEYWORD_LIST_SET, NLS_KEYWORD_SET};
  // *result is the offset from base, not the message number: with base 20, a match on message 22
  // gives 2. It is left untouched when nothing matches.
  for (int set : sets) {
    int i = 0;
    for (; i < NLS_DEFINE_LIMIT; i++) {
      char text[256];
      StrCopy(text, NlsGetRawMessage(set, base + i, nullptr), 255);
      if (!exact) StrToUpper(text);
      // An empty text ends the list of this set, and the next set is tried. As the test comes
      // before the comparison, an empty word matches nothing. A missing message yields a failure
      // text, which is not empty and so does not end the list.
      if (text[0] == '\0') break;
      if (strcmp(text, wanted) == 0) {
        if (result != nullptr) *result = i;
        return 0;
      }
    }
    // Reached only when 100 texts passed without an empty one; the search then stops without
    // trying the remaining set.
    if (i == NLS_DEFINE_LIMIT) {
      DbgMessageM(rcsid, __LINE__, -2, "");
      DbgPlain(-2, "%s: Keyword not found after %d literals (sentry missing for base=%d).", "NlsGetDefine",
               NLS_DEFINE_LIMIT, base);
      return -1;
    }
  }
  return -1;
}

char* StrPeerTypeName(int type, char* out) {
  if (out == nullptr) return nullptr;
  // -1 gets a fixed text, since adding it would select the message before STR_KW_PEER_TYPE. out
  // needs room for 255 characters and the terminator.
  StrCopy(out, type == -1 ? "<invalid peer type -1>" : NlsGetKeyword11(STR_KW_PEER_TYPE + type), 255);
  return out;
}
