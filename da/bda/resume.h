// Resume points and tree order of the backup walk.
//
// A resumed session is started with the resume points of an interrupted one
// (opt.resumePoints: {time; path}).  The walk visits every directory's
// entries in byte order and the trees in SortTrees order, so every object
// that sorts before a point was written by the interrupted session; it is
// skipped unless modified after the point's time.  The per-level match state
// makes that decision cheap: one signed 16-bit state per point and walk depth
// (0 or more: equal so far, the offset of this depth's fragment in the
// point's path; -2: the walk is before the point; -3: after it).
#pragma once

#include <cstdint>
#include <vector>

#include "bda/bdaopt.h"
#include "bda/tw_unix.h"
#include "cmn/container/argv.h"

// States of a level besides offsets.
static const int16_t RESUME_BEFORE = -2;  // the current path sorts before the point
static const int16_t RESUME_AFTER = -3;   // the current path sorts after the point

// The longest resume-point path whose offsets fit the 16-bit states; longer
// marks are refused where they are parsed.
#define RESUME_MARK_MAX OPT_RESUME_MARK_MAX

// Fragment lengths: one row per fragment level, one column per point.
struct TwFragmentTable {
  int32_t rows = 0;
  int32_t cols = 0;
  std::vector<uint16_t> lengths;   // rows * cols, row-major
  std::vector<const char*> paths;  // the points' paths (owned by opt)
  std::vector<int64_t> times;      // the points' times (seconds)
};

// The level stack: one vector of states per depth of the walk position; the
// top level describes the object being decided.
struct TwResumeLevels {
  std::vector<std::vector<int16_t>> levels;
};

// Builds the fragment table of opt.resumePoints into `table`.  Returns 1, or
// 0 when there is no point (the table stays empty).
int ResumeBuildTable(TwFragmentTable* table);

// The length of fragment `row` of point `col`; 0 beyond the table.
uint16_t ResumeFragmentLength(const TwFragmentTable* table, int32_t row, int32_t col);

// Pushes the levels of the tree root's path `path` (every fragment but the
// last) over the first level of zeros, which `levels` must hold.
void ResumeDescendRoot(const char* path, TwFragmentTable* table, TwResumeLevels* levels);

// Updates the top level for the object's name (the text after the last '/'
// of the path it is recorded under).
void ResumeMatchLevel(SysObj* obj, TwFragmentTable* table, TwResumeLevels* levels);

// Pushes the level for the entries of the object on top (before the walk
// recurses into an entry); ResumePopLevel drops it afterwards.
void ResumePushLevel(TwFragmentTable* table, TwResumeLevels* levels);
void ResumePopLevel(TwResumeLevels* levels);

// 1 when the interrupted session wrote the object (it sorts before a point
// and is not modified after that point's time), else 0.  Points decide from
// the last to the first; directories are never skipped.
int IsResumeSkip(SysObj* obj, TwResumeLevels* levels, TwFragmentTable* table);

// Removes every resume point from opt.resumePoints.
void ClearResumeInfo(void);

// Compares the first min(la, lb) bytes unsigned; when equal the shorter
// sorts first (la - lb).
int ResumeStrCmp(const char* a, const char* b, int la, int lb);

// Tree order: byte by byte; where exactly one side has `separator` it sorts
// first; a string that ends first compares equal (so "/a" and "/a/b" keep
// their order: the relation is not transitive).
int SortTreesCmp(const char* a, const char* b, char separator);

// Sorts the tree list in place by SortTreesCmp (bubble sort: only
// neighbours that compare greater are swapped).
void SortTrees(ArgvVector* trees, char separator);

// Compares at most n characters ignoring case (toupper); the difference of
// the first unequal pair, or 0.
int StrNICmpUpper(const char* a, const char* b, int n);
