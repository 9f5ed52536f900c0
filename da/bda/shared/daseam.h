// File-path seams of the agents.
//
// Some agent modules read files at fixed places of the host (the mount table
// "/etc/mtab", "/proc/version" ...).  Each such module keeps the path in a
// global that starts as the fixed path; tests in the same process set the
// global.  A test that runs a whole agent cannot reach its globals, so the
// agent asks DaSeamPath at start-up: only in a build with test seams on
// (CMake option ZELT_TEST_SEAMS, which the test build sets) may an
// environment variable name another file.  A normal build always reads the
// fixed path.
#pragma once

// The path a module reads instead of `path` (its global's value): in a build
// with test seams on and with the environment variable `envName` set to a
// non-empty value, that value (the environment's own text, valid while the
// variable is not changed); otherwise `path` itself.
const char* DaSeamPath(const char* envName, const char* path);

// 1 when this build takes seam paths from the environment, else 0.
int DaSeamsEnabled(void);
