// The version line of a program with the installed patch level (module
// patchver): read from the marker files of the install base, or taken from
// the branding library when no patch level is installed.
#pragma once

#include <cstddef>

// The version line answered to -version: "<product> <version>: <program>,
// internal build <n>, built on <date>", the version with the installed patch
// level when the install base names one, else the branding library's version
// text.  Emptied when it does not fit in `size` bytes.
void UnpackPatchVersion(size_t size, char* destination);
