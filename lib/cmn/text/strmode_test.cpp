// The type and permission text of an object.
#include "cmn/text/strmode.h"

#include <gtest/gtest.h>

namespace {

// Runs StrModeString over a table of types, flags and bits, covering the type letters, the special
// permission bits with and without execute, and the Windows attribute letters.
TEST(StrModeTest, PermissionTexts) {
  struct Case {
    int type;
    int flags;
    unsigned bits;
    const char* text;
  } cases[] = {
      {OBJ_DIR, 0, 04755, "drwsr-xr-x"},
      {OBJ_FILE, 0, 01644, "-rw-r--r-T"},
      {OBJ_FILE, 0, 02640, "-rw-r-S---"},
      {OBJ_FILE, 0, 04644, "-rwSr--r--"},
      {OBJ_DIR, 0, 01777, "drwxrwxrwt"},
      {OBJ_SLINK, 0, 0777, "lrwxrwxrwx"},
      {OBJ_FIFO, 0, 0, "p---------"},
      {OBJ_BDEV, 0, 0600, "brw-------"},
      {OBJ_CDEV, 0, 0600, "crw-------"},
      {OBJ_SOCKET, 0, 0, "s---------"},
      {OBJ_NETSPEC, 0, 0, "n---------"},
      {OBJ_CDF, 0, 0, "H---------"},
      {OBJ_XNAM, 0, 0, "x---------"},
      {OBJ_UNKNOWN, 0, 0, "U---------"},
      {OBJ_ALIAS, 0, 0, "U---------"},
      {0, STR_MODE_WINATTR, 0x21, "RA        "},
      {0, STR_MODE_WINATTR, 0x80, "          "},
      {0, STR_MODE_WINATTR, 0x81, "          "},
      {0, STR_MODE_WINATTR, 0x7F37, "RHSDATPLCO"},  // at most 10 letters
  };
  for (const auto& c : cases) {
    // The text lies in a buffer the next call overwrites, so each result is compared before the
    // loop goes on; collected pointers would all show the last row.
    const char* got = StrModeString(c.type, c.flags, c.bits);
    EXPECT_STREQ(got, c.text) << c.type << " " << std::oct << c.bits;
  }
}

}  // namespace
