// Type and permission text, written into the 11-byte mode-text buffer of the
// context's common record.
#include "cmn/text/strmode.h"

#include <cstring>

#include "cmn/core/cmnptd.h"

static char TypeLetter(int type) {
  switch (type) {
    case OBJ_DIR: return 'd';
    case OBJ_FILE: return '-';
    case OBJ_FIFO: return 'p';
    case OBJ_BDEV: return 'b';
    case OBJ_CDEV: return 'c';
    case OBJ_SLINK: return 'l';
    case OBJ_SOCKET: return 's';
    case OBJ_NETSPEC: return 'n';
    case OBJ_CDF: return 'H';
    case OBJ_XNAM: return 'x';
    default: return 'U';
  }
}

// The execute letter of one class: 'x'/'-', or the special letter (upper
// case without execute) when the special bit is set.
static char ExecLetter(unsigned bits, unsigned exec, unsigned special, char letter) {
  bool x = (bits & exec) != 0;
  if (bits & special) return x ? letter : (char)(letter - 'a' + 'A');
  return x ? 'x' : '-';
}

const char* StrModeString(int type, int flags, unsigned bits) {
  char* out = CmnGetPtd()->modeText;
  if (flags & STR_MODE_WINATTR) {
    static const struct {
      unsigned bit;
      char letter;
    } attrs[] = {{0x01, 'R'},  {0x02, 'H'},  {0x04, 'S'},  {0x10, 'D'},   {0x20, 'A'},   {0x100, 'T'},
                 {0x200, 'P'}, {0x400, 'L'}, {0x800, 'C'}, {0x1000, 'O'}, {0x2000, 'I'}, {0x4000, 'E'}};
    memset(out, ' ', 10);
    int n = 0;
    if (!(bits & 0x80)) {  // "normal" clears every other attribute
      for (const auto& a : attrs)
        if ((bits & a.bit) && n < 10) out[n++] = a.letter;
    }
    out[10] = '\0';
    return out;
  }
  out[0] = TypeLetter(type);
  out[1] = (bits & 0400) ? 'r' : '-';
  out[2] = (bits & 0200) ? 'w' : '-';
  out[3] = ExecLetter(bits, 0100, 04000, 's');
  out[4] = (bits & 040) ? 'r' : '-';
  out[5] = (bits & 020) ? 'w' : '-';
  out[6] = ExecLetter(bits, 010, 02000, 's');
  out[7] = (bits & 04) ? 'r' : '-';
  out[8] = (bits & 02) ? 'w' : '-';
  out[9] = ExecLetter(bits, 01, 01000, 't');
  out[10] = '\0';
  return out;
}
