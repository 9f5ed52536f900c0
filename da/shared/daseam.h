// Seams of the agents for tests that run a whole agent as a program.
//
// Some agent modules read files at fixed places of the host (the mount table
// "/etc/mtab", "/proc/version" ...).  Each such module keeps the path in a
// global that starts as the fixed path; tests in the same process set the
// global.  A test that runs a whole agent cannot reach its globals, so the
// agent asks the seams at start-up: only in a build with test seams on
// (CMake option ZELT_TEST_SEAMS, which the test build sets) may environment
// variables name another file, another install tree, or make the agent's
// sleeps return at once.  A normal build always reads the fixed paths, keeps
// its install paths and sleeps for real.  The files so named are the mount
// table (ZELT_TEST_MTAB) and the version file (ZELT_TEST_PROC_VERSION) of
// both sides' linux modules.
#pragma once

// The path a module reads instead of `path` (its global's value): in a build
// with test seams on and with the environment variable `envName` set to a
// non-empty value, that value (the environment's own text, valid while the
// variable is not changed); otherwise `path` itself.
const char* DaSeamPath(const char* envName, const char* path);

// 1 when this build takes seams from the environment, else 0.
int DaSeamsEnabled(void);

// Install tree: with test seams on and ZELT_TEST_ROOT set to a folder, every
// install path of the common library (cmnPanBase, cmnPanLBin, cmnPanNls,
// cmnPanLog, ... , os/panpaths.h) is moved below that folder, keeping its
// place in the tree ("<root>/opt/zelt/lbin", "<root>/var/opt/zelt/log" ...),
// so that a test gives an agent its own scripts, catalogue, option file and
// logs.  Call before the common library starts.  1 when the paths moved,
// else 0.
int DaSeamInstallRoot(void);

// Time: with test seams on and ZELT_TEST_SLEEPS set to a file path, every
// sleep of the process through the time seam (cmn/core/cmntime.h) returns at
// once, the clocks move on by the time it would have slept, and the sleep is
// appended to the file as one line "<milliseconds>".  With ZELT_TEST_CLOCK_STEP
// set too, every read of the wall clock moves it on by that many seconds
// first (a loop that looks at the time then sees time pass).  Call at
// start-up.  1 when sleeps are skipped, else 0.
int DaSeamTime(void);

// Ctrl-C at a chosen place: with test seams on and ZELT_TEST_CTRL_C set to
// a number n, the n-th call of DaSeamCtrlC in the process sends SIGINT to
// the process itself, as a terminal's Ctrl-C reaches it.  The backup agents
// call it before each read of the data they back up, so a test stops a
// backup in the middle of its stream.  Does nothing otherwise.
void DaSeamCtrlC(void);
