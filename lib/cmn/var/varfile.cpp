// Variant files: whole files in the text notation and line files, and the
// saving step every Variant file writer shares.
//
// Saving: the text goes to a temporary file "<path>.XXXXXX" in the target's
// directory (the file a symbolic link points to), which is flushed to the
// disk, given the target's owner and permission bits (0644 less the umask for
// a new file) and renamed over the target.
// A failure at any step removes the temporary file and leaves the target as
// it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/os/cmnfile.h"
#include "cmn/os/zr4file.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/trace/sysfail.h"
#include "cmn/var/varfile.h"
#include "cmn/var/varint.h"
#include "cmn/var/varstr.h"
#include "cmn/var/vartext.h"

static const char rcsid[] = "$Id: /src/lib/cmn/varfile.cpp#1 $";

// Marks 1012 with the current errno under `function` (errno kept).
static void MarkWriteFailure(const char* function, int line) {
  int err = errno;
  ErhMark(CMN_ERR_FILE, err, function, ERH_SEV_WARNING, rcsid, line);
  errno = err;
}

int VarSaveFileText(const char* path, const char* data, int64_t len, const char* function) {
  DbgFcnIn(rcsid, __LINE__, function, 99, "path:%s", path != nullptr ? path : "(null)");
  int rc = -1;
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    MarkWriteFailure(function, __LINE__);
    DbgFcnOut(rcsid, __LINE__, function, 99, "(int) %d", rc);
    return rc;
  }
  // A symbolic link stays: the file it points to is the one replaced.
  std::string target = path;
  struct stat link;
  char resolved[PATH_MAX];
  if (cmnSys.lstat(path, &link) == 0 && S_ISLNK(link.st_mode) && realpath(path, resolved) != nullptr)
    target = resolved;
  // A replaced file keeps its owner (where the process may give it) and its
  // permission bits; a new one gets 0644 less the process's umask, as a file
  // created with open() would.
  struct stat old;
  const bool existed = cmnSys.stat(target.c_str(), &old) == 0;
  mode_t mode;
  if (existed) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0644 & ~mask;
  }
  std::string temp = target + ".XXXXXX";
  int fd = cmnSys.mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", function, "mkostemp", temp.c_str());
    MarkWriteFailure(function, __LINE__);
  } else {
    const char* step = nullptr;
    // The owner first: a change of owner may clear set-id bits of the mode.
    if (existed && (old.st_uid != geteuid() || old.st_gid != getegid())) {
      if (cmnSys.fchown(fd, old.st_uid, old.st_gid) != 0)
        DbgPlain(99, "[%s] owner of %s not kept", function, target.c_str());
    }
    if (cmnSys.fchmod(fd, mode) != 0) {
      step = "fchmod";
    } else if (CmnWriteFull(fd, data != nullptr ? data : "", data != nullptr && len > 0 ? (size_t)len : 0, nullptr) !=
               0) {
      step = "write";
    } else if (cmnSys.fsync(fd) != 0) {
      step = "fsync";
    }
    if (step != nullptr) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", function, step, temp.c_str());
    int err = errno;
    if (cmnSys.close(fd) != 0 && step == nullptr) {
      step = "close";
      err = errno;
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", function, step, temp.c_str());
    }
    errno = err;
    if (step == nullptr && cmnSys.rename(temp.c_str(), target.c_str()) != 0) {
      step = "rename";
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", function, step, target.c_str());
    }
    if (step != nullptr) {
      MarkWriteFailure(function, __LINE__);
      int keep = errno;
      cmnSys.unlink(temp.c_str());
      errno = keep;
    } else {
      rc = 0;
    }
  }
  DbgFcnOut(rcsid, __LINE__, function, 99, "(int) %d", rc);
  return rc;
}

// The file's text, converted to UTF-8 when it starts with a UTF-16 mark; NULL
// when it cannot be read (the file layer's error marked).  *missing (when
// given) tells a file that does not exist.
static char* ReadText(const char* path, bool* missing) {
  int64_t length = 0;
  char* text = CmnGetFile(path, &length, CMN_GETFILE_UTF16);
  if (missing != nullptr) *missing = text == nullptr && length == CMN_ERR_NOFILE;
  return text;
}

// Parses `text` (may be NULL) as a list body; the text is released.
static Variant* ParseListText(Variant* result, char* text) {
  VarTextOptions options = {};
  options.flags = VAR_TEXT_TOPLEVEL;
  CmnVarParse(result, text, &options);
  safe_free(text, rcsid, __LINE__);
  return result;
}

int CmnVarSaveFile(const Variant* value, const char* path) {
  Variant text = VarUndef;
  CmnVarSerializeEx(nullptr, &text, value, VAR_TEXT_FILE);
  int rc = VarSaveFileText(path, text.data.s, text.len, "CmnVarSaveFile");
  CmnVarFree(&text);
  return rc;
}

Variant* CmnVarLoadFile(Variant* result, const char* path) {
  return ParseListText(result, ReadText(path, nullptr));
}

Variant* CmnVarReadFile(Variant* result, const char* path) {
  return ParseListText(result, CmnGetFileString(path));
}

// The lines of `text` cut at runs of CR and LF into a new array.
static void CutLines(Variant* array, char* text) {
  CmnVarArrayNew(array, VarUndef);
  char* cursor = nullptr;
  for (char* line = StrTokEx(text, "\r\n", &cursor); line != nullptr; line = StrTokEx(nullptr, "\r\n", &cursor)) {
    Variant v;
    CmnVarArrayAppend(array, *CmnVarNewString(&v, line));
  }
}

Variant* CmnVarLoadFileAs(Variant* result, const char* path, int32_t format) {
  ErhClear(rcsid, __LINE__);
  Variant local = VarUndef;
  bool missing = false;
  char* text = ReadText(path, &missing);
  if (text == nullptr) {
    if (missing) ErhClear(rcsid, __LINE__);
  } else {
    switch (format & VAR_FILE_FORM_MASK) {
      case VAR_FILE_STRING:
        CmnVarStrAttach(&local, text);
        text = nullptr;
        break;
      case VAR_FILE_LINES:
        CutLines(&local, text);
        break;
      default: {
        VarTextOptions options = {};
        options.flags = VAR_TEXT_TOPLEVEL;
        CmnVarParse(&local, text, &options);
        if (!VarIsDefined(&local) && ErhGetError() == 0) CmnVarInit(&local, var_class_list);
        break;
      }
    }
    safe_free(text, rcsid, __LINE__);
  }
  return VarHandOut(result, &local);
}

Variant* CmnVarLoadLines(Variant* result, const char* path, int32_t) {
  Variant local = VarUndef;
  char* text = ReadText(path, nullptr);
  if (text == nullptr || *text == '\0') {
    CmnVarArrayNew(&local, VarUndef);
  } else {
    CutLines(&local, text);
  }
  safe_free(text, rcsid, __LINE__);
  return VarHandOut(result, &local);
}

int CmnVarSaveLines(const Variant* array, const char* path) {
  if (VarKind(array) != var_type_array) return -1;
  Variant text = VarUndef;
  CmnVarNewString(&text, "");
  for (int32_t i = 0; i < array->len; i++) {
    const Variant* e = &array->data.items[i];
    if (VarKind(e) != var_type_string) continue;
    CmnVarStrCat(nullptr, &text, e->data.s);
    CmnVarStrCatChar(nullptr, &text, '\n');
  }
  int rc = VarSaveFileText(path, text.data.s, text.len, "CmnVarSaveLines");
  CmnVarFree(&text);
  return rc;
}
