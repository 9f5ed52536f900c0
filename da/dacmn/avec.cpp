// Avec, the vector of owned strings, and its word-file reader.
//
// Invariant of a live vector: 0 <= count <= capacity, items[0 .. count-1]
// are heap strings and flags has capacity words.  AvecFree leaves capacity
// and count at -1, which AvecGet answers with NULL and AvecAdd refuses.
#include "dacmn/avec.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/da/dacmn/avec.cpp#1 $";

static const int kGrowStep = 50;

void AvecInit(Avec* vector, int capacity) {
  if (capacity < 0) capacity = 0;
  vector->capacity = capacity;
  vector->count = 0;
  vector->items = capacity > 0 ? static_cast<char**>(safe_calloc((size_t)capacity, sizeof(char*), rcsid, __LINE__))
                               : nullptr;
  vector->flags = capacity > 0
                      ? static_cast<int32_t*>(safe_calloc((size_t)capacity, sizeof(int32_t), rcsid, __LINE__))
                      : nullptr;
}

void AvecAdd(Avec* vector, const char* text) {
  if (vector == nullptr || text == nullptr || vector->count < 0 || vector->capacity < vector->count)
    ErhAssert("AvecAdd", rcsid, __LINE__);
  if (vector->count >= vector->capacity) {
    int capacity = vector->capacity + kGrowStep;
    vector->items =
        static_cast<char**>(safe_realloc(vector->items, sizeof(char*) * (size_t)capacity, rcsid, __LINE__));
    if (vector->flags != nullptr) safe_free(vector->flags, rcsid, __LINE__);
    vector->flags = static_cast<int32_t*>(safe_calloc((size_t)capacity, sizeof(int32_t), rcsid, __LINE__));
    vector->capacity = capacity;
  }
  vector->items[vector->count] = StrDup(text);
  vector->flags[vector->count] = 0;
  vector->count++;
}

void AvecFree(Avec* vector) {
  if (vector == nullptr) return;
  for (int i = 0; i < vector->count; i++) safe_free(vector->items[i], rcsid, __LINE__);
  if (vector->items != nullptr) safe_free(vector->items, rcsid, __LINE__);
  if (vector->flags != nullptr) safe_free(vector->flags, rcsid, __LINE__);
  vector->items = nullptr;
  vector->flags = nullptr;
  vector->capacity = -1;
  vector->count = -1;
}

char* AvecGet(const Avec* vector, int index) {
  if (vector == nullptr || index < 0 || index >= vector->count) return nullptr;
  return vector->items[index];
}

namespace {

const int kEnd = -1;   // end of the file
const int kFail = -2;  // a read failed

// Buffered bytes of a descriptor read through the system-call table.
class ByteReader {
 public:
  explicit ByteReader(int fd) : fd_(fd), buf_(65536) {}
  // The next byte, kEnd, or kFail (errno kept in err()).
  int Next() {
    if (pos_ == len_) {
      if (err_ != 0) return kFail;
      ssize_t n;
      do n = cmnSys.read(fd_, buf_.data(), buf_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        err_ = errno != 0 ? errno : EIO;
        return kFail;
      }
      if (n == 0) return kEnd;
      pos_ = 0;
      len_ = (size_t)n;
    }
    return (unsigned char)buf_[pos_++];
  }
  int err() const { return err_; }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  int err_ = 0;
};

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool IsLineEnd(int c) { return c == '\n' || c == '\0'; }

// Collects one word and hands it to the vector in pieces of at most
// AVEC_WORD_MAX characters, so that no word, quoted or not, outgrows the
// limit.
class WordSink {
 public:
  explicit WordSink(Avec* vector) : vector_(vector) {}
  void Put(char c) {
    word_ += c;
    if (word_.size() == AVEC_WORD_MAX) End();
  }
  void End() {
    if (!word_.empty()) {
      AvecAdd(vector_, word_.c_str());
      added_++;
    }
    word_.clear();
  }
  int added() const { return added_; }

 private:
  Avec* vector_;
  std::string word_;
  int added_ = 0;
};

// The rest of a quoted word after its opening quote.  Returns what ended it:
// the closing quote, a line end, kEnd or kFail.
int ReadQuoted(ByteReader& in, WordSink& sink) {
  for (;;) {
    int c = in.Next();
    if (c < 0 || c == '"' || IsLineEnd(c)) return c;
    if (c != '\\') {
      sink.Put((char)c);
      continue;
    }
    int d = in.Next();
    if (d == '"' || d == '\n') {
      sink.Put((char)d);
      continue;
    }
    sink.Put('\\');  // kept with whatever follows it
    if (d < 0 || d == '\0') return d;
    sink.Put((char)d);
  }
}

// Reads the words of `in` into `sink`.  Returns 0 at the end of the file,
// kFail when a read failed.
int ReadWords(ByteReader& in, WordSink& sink) {
  for (;;) {
    int c = in.Next();
    if (c >= 0 && (IsBlank(c) || IsLineEnd(c))) continue;
    if (c == '#') {
      while ((c = in.Next()) >= 0 && !IsLineEnd(c)) {
      }
    } else if (c == '"') {
      c = ReadQuoted(in, sink);
      sink.End();
    } else if (c >= 0) {
      sink.Put((char)c);
      while ((c = in.Next()) >= 0 && !IsBlank(c) && !IsLineEnd(c)) sink.Put((char)c);
      sink.End();
    }
    if (c == kEnd) return 0;
    if (c == kFail) return kFail;
  }
}

}  // namespace

static void ReportUnreadable(const char* fn, const char* path, int err, const char* call) {
  ErhReport(fn, ERH_SEV_WARNING, NlsPackMessage(AVEC_MSG_SET, AVEC_MSG_READ_FAILED, path, ErhStrError(err)), rcsid,
            __LINE__);
  DbgPlain(-1, "%s: %s %s failed! errno %d", fn, path, call, err);
  ErhClear(rcsid, __LINE__);
}

int AvecRead(Avec* vector, const char* path) {
  static const char fn[] = "AvecRead";
  const char* name = path != nullptr ? path : "";
  DbgFcnIn(rcsid, __LINE__, fn, 50, "path:%s", name);
  int fd = cmnSys.open(name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    ReportUnreadable(fn, name, errno, "fopen (readonly)");
    DbgFcnOut(rcsid, __LINE__, fn, 50, "(int) %d", -1);
    return -1;
  }
  ByteReader in(fd);
  WordSink sink(vector);
  int rc = ReadWords(in, sink);
  if (rc == kFail) ReportUnreadable(fn, name, in.err(), "read");
  cmnSys.close(fd);
  rc = rc == kFail ? -1 : sink.added();
  DbgFcnOut(rcsid, __LINE__, fn, 50, "(int) %d", rc);
  return rc;
}
