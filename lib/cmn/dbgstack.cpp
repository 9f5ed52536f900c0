// Trace function stack.  The stack itself comes with the trace; until then
// entries and exits are accepted and nothing is recorded.
#include "cmn/dbgstack.h"

#include <cstdio>

#include "cmn/dbg.h"

// Accepts function entries and exits without recording them, so the depth is -1 and stack queries
// yield marker texts, while DbgDumpMem writes real dumps through DbgPlain.
int DbgFcnIn(const char*, int, const char*, int, const char*, ...) { return -1; }

void DbgFcnOut(const char*, int, const char*, int, const char*, ...) {}

void DbgDumpStack(int level) { DbgPlain(level, "DbgDumpStack() - no stack."); }

const char* DbgGetFcnFromStack(int) { return "#DbgGetParmsFromStack - no stack.#"; }

void DbgDumpMem(int level, const char* title, const void* data, int length, int size, int bytesPerLine) {
  if (!DbgIsLevelOn(level) || data == nullptr || bytesPerLine <= 0) return;
  DbgPlain(level, "[DbgDumpMem] %d/%d bytes %s", length, size, title != nullptr ? title : "");
  const unsigned char* p = static_cast<const unsigned char*>(data);
  int n = length < size ? length : size;
  for (int off = 0; off < n; off += bytesPerLine) {
    char hex[3 * 256 + 1] = "";
    char chars[256 + 1] = "";
    int width = bytesPerLine > 256 ? 256 : bytesPerLine;
    int k = 0;
    for (; k < width && off + k < n; k++) {
      // Each byte takes three characters; the limit of 4 leaves room for the NUL, which the next
      // byte overwrites.
      snprintf(hex + 3 * k, 4, "%02X ", p[off + k]);
      chars[k] = (p[off + k] >= 32 && p[off + k] <= 126) ? (char)p[off + k] : '.';
    }
    chars[k] = '\0';
    // Pads a short last line so that its text column lines up: 20 bytes at 16 per line leave 4
    // bytes and 12 blank cells.
    for (int j = k; j < width; j++) snprintf(hex + 3 * j, 4, "   ");
    DbgPlain(level, "\t%s  %s", hex, chars);
  }
}
