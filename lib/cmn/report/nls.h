// Message catalogue: every user-visible text of the system, by (set, number).
//
// A catalogue file zelt.cat lives in a directory named after its locale below
// `cmnPanNls`.  Layout (32-bit little-endian integers): magic 0xEAEBFCFD,
// entry count, a reserved word, then per entry {set, number, text offset}
// sorted by set and number, then the text area; a text runs from its offset
// to the first NUL or newline, with backslash escapes.  The file comes from
// disk and is checked as such: an index that does not fit in the file refuses
// the file, entries of sets above 255 are ignored, a text offset outside the
// file reads as a missing message.
//
// The context keeps a localised catalogue and the default "C" catalogue open
// side by side; look-ups try the localised one first.  Results live in
// buffers of the context's CmnPtd record until the next call of the same kind.
//
// Do not include <nl_types.h> (or <langinfo.h>) together with this header:
// the C library's catopen family carries the same names.
#pragma once

#include <cstdint>

#include "cmn/report/nlsfmt.h"

#define NLS_CAT_MAGIC 0xEAEBFCFDu
#define NLS_CAT_FILE "zelt.cat"

// Descriptor flags.
#define NLS_CAT_OPEN 0x1u      // the descriptor holds a catalogue
#define NLS_CAT_READMODE 0x2u  // index copied to the heap, texts read from the file

// Room of the failure-text buffers that NlsCatGetsRetry writes.
#define NLS_FAIL_TEXT_SIZE 256

// One set's index range; first > last for a set without entries.
struct CatSetRange {
  uint32_t first;
  uint32_t last;
};

// An open catalogue.  Two exist, used by catopen in turn.
struct CatDescriptor {
  uint64_t flags;
  unsigned char* base;    // the mapped file, or in read mode the heap copy of header and index
  uint64_t length;        // mapped length; 0 in read mode
  int32_t descriptor;     // the open file in read mode, else -1
  CatSetRange sets[256];
  uint32_t count;         // index entries
  uint64_t fileSize;      // size of the file when it was opened
};

// The "no catalogue" handle.
#define NLS_CAT_NONE (reinterpret_cast<CatDescriptor*>(static_cast<intptr_t>(-1)))

// The catalogue state of the context.
struct NlsCatalogState {
  int32_t loaded;             // 1 after a successful NlsOpenCatalog
  CatDescriptor* localised;   // NLS_CAT_NONE when closed
  CatDescriptor* defaultCat;  // NLS_CAT_NONE when closed
};

// The state of the current context (a process-wide record, hung into the
// context on first use).  Never NULL.
NlsCatalogState* NlsGetCatalogState(void);

// Opens the catalogue file `path` (flags not used) into the next descriptor,
// releasing what that descriptor held before.  Returns the descriptor, or
// NLS_CAT_NONE when the file is missing, unreadable or not a catalogue.
CatDescriptor* catopen(const char* path, int flags);

// Releases a catalogue: 0, or munmap's result when that fails.  NULL,
// NLS_CAT_NONE or a descriptor that is not open give 0.
int catclose(CatDescriptor* handle);

// The text of (set, number) in the context's raw-text buffer (unescaped, cut
// at the first newline), or `defaultText` itself when there is none (errno
// ENOMSG for a missing entry; left as the failing call set it otherwise).
char* getrawmessage(CatDescriptor* handle, int set, int number, char* defaultText);

// Chooses the locale (LC_MESSAGES as the environment sets it, else LANG,
// else "C"; a name that is no locale name is taken as "C") and opens the
// catalogues below cmnPanNls, stripping the locale down the fall-back chain
// to "C" until one exists (and, when none is there, below
// NlsBuildCatalogueDir for this program); 0, or -1 when
// no catalogue of any locale on the fall-back chain could be opened (the
// state stays not loaded).
int NlsOpenCatalog(void);

// The folder below a build folder where the build puts its catalogue
// (<build>/nls/C/zelt.cat).
#define NLS_BUILD_SUBDIR "nls"

// The catalogue directory of the build that made this library, for a program
// at `exe` (a full path, as /proc/self/exe gives it) whose catalogue
// directory is `nlsDir`: <build folder>/NLS_BUILD_SUBDIR when `exe` lies in
// that build folder and `nlsDir` is still the built-in default (a program or
// test that chose its own directory keeps it); NULL otherwise.  NlsOpenCatalog
// falls back to it when the install tree holds no catalogue, so that agents
// run from a build folder need no install step.
const char* NlsBuildCatalogueDir(const char* nlsDir, const char* exe);

// Closes *handle (failures traced) and sets it to NLS_CAT_NONE.
void NlsCloseCatalog(CatDescriptor** handle);

// Closes both catalogues of the state and marks it not loaded.
void NlsCloseAll(void);

// Forgets both catalogues without closing them; the state is not loaded.
void NlsResetCatalogs(void);

// The raw text of (set, number): localised catalogue first, then the default
// one.  *found (when given) is 1 for a catalogue text, 0 when the result is a
// failure text ("Bad catalog access for message #%d in set %d" or "Catalog not
// loaded, message #%d in set %d").  Opens the catalogues when not loaded.
char* NlsGetRawMessage(int set, int number, int* found);

// The raw text of (set, number) used as a format for the typed `args` (at most
// 2047 characters) in the context's message buffer.
char* NlsGetMessageVA(int set, int number, NlsArgList args);

// The raw text of (149, n), resp. (11, n), at most 2047 characters, in the
// shared keyword buffer of the context.
char* NlsGetKeyword149(int n);
char* NlsGetKeyword11(int n);

// Flag of NlsGetDefine: compare exactly, not without regard to case.
#define NLS_DEFINE_EXACT 0x1

// Finds `word` in the keyword lists starting at `base` (set 149, then set 11;
// a list ends at an empty text).  Flags NLS_DEFINE_EXACT: compare exactly,
// else without regard to case.  0 with the list position in *result, or -1.
int NlsGetDefine(int* result, int base, const char* word, int flags);

// One look-up with up to 10 attempts 10 ms apart for read errors.  Returns the
// catalogue text, or `buffer` (NLS_FAIL_TEXT_SIZE bytes) holding the failure text.
char* NlsCatGetsRetry(CatDescriptor* handle, char* buffer, int set, int number);

// One step of the locale fall-back chain, in place (the text must have room
// for "C").  Returns `locale`, or NULL when no step is left ("C" or empty).
char* NlsStripLocale(char* locale);

// Appends "/" and the context's locale to `path` (1024 bytes) and strips the
// locale until the path exists.  Returns the locale part inside `path`, or
// NULL (path restored) when none exists or the locale name is refused.
char* NlsFindLocaleDir(char* path);

// Display name of a peer type into `out` (at most 255 characters and a NUL):
// "<invalid peer type -1>" for -1, else keyword 7400 + type of catalogue set
// 11.  Returns `out`.
char* StrPeerTypeName(int type, char* out);
