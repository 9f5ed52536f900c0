// The resume state without a walk: the comparisons, the tree order, the
// fragment table, the states of the level stack as the walk drives them, and
// the skip decision.  The walk with resume points over real trees is tested
// in tw_unix_test.cpp and through the program in fsbk_test.cpp.
#include "bda/resume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bda/bdatest.h"
#include "cmn/text/strutil.h"
#include "parse/ivec.h"

namespace {

using States = std::vector<int16_t>;
using Words = std::vector<std::string>;

class Resume : public bt::Fixture {
 protected:
  void Point(int64_t time, const char* mark) {
    OptResumePoint p{time, StrDup(mark)};
    IVecAdd(&opt.resumePoints, &p, static_cast<int32_t>(sizeof p));
  }

  // The table of the points and a stack descended along `root`.
  void Start(const char* root) {
    ASSERT_EQ(ResumeBuildTable(&table), 1);
    levels.levels.emplace_back(static_cast<size_t>(table.cols), 0);
    ResumeDescendRoot(root, &table, &levels);
  }

  // Matches `path` at the top level as the walk does for an object.
  void Match(const char* path) {
    SysObj obj{};
    obj.path = path;
    ResumeMatchLevel(&obj, &table, &levels);
  }

  // The skip decision for a file `path` modified at `mtime`.
  int Skip(const char* path, int64_t mtime, int type = OBJ_FILE) {
    SysObj obj{};
    obj.path = path;
    obj.type = type;
    obj.mtime = mtime;
    return IsResumeSkip(&obj, &levels, &table);
  }

  const States& Top() const { return levels.levels.back(); }

  TwFragmentTable table;
  TwResumeLevels levels;
};

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST(ResumeCompare, ResumeStrCmp) {
  struct Case {
    const char *a, *b;
    int la, lb, sign;
  } cases[] = {
      {"abc", "abd", 3, 3, -1}, {"abd", "abc", 3, 3, 1}, {"ab", "abc", 2, 3, -1}, {"abc", "ab", 3, 2, 1},
      {"abc", "abc", 3, 3, 0},  {"\xe9", "z", 1, 1, 1},  {"abX", "abY", 2, 2, 0}, {"", "", 0, 0, 0},
      {"", "a", 0, 1, -1},      {"a/b", "a", 1, 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Sign(ResumeStrCmp(c.a, c.b, c.la, c.lb)), c.sign) << c.a << " " << c.b;
  EXPECT_EQ(ResumeStrCmp("ab", "abcd", 2, 4), -2);
}

TEST(ResumeCompare, SortTreesCmp) {
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"/a-b", "/a/b", 1},  {"/a/b", "/a-b", -1},  // the separator sorts first
      {"/a/b", "/a!b", -1}, {"/a", "/a/b", 0},     // one ends first: equal
      {"/a/b", "/a", 0},    {"/b", "/a", 1},      {"/a", "/b", -1},
      {"/x", "/x", 0},      {"/\xe9", "/z", 1},   {"/a/c", "/a/b", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Sign(SortTreesCmp(c.a, c.b, '/')), c.sign) << c.a << " " << c.b;
  EXPECT_EQ(Sign(SortTreesCmp("a.b", "a-b", '.')), -1);
}

TEST(ResumeCompare, StrNICmpUpper) {
  EXPECT_EQ(StrNICmpUpper("abc", "ABC", 3), 0);
  EXPECT_EQ(StrNICmpUpper("abd", "ABC", 2), 0);
  EXPECT_EQ(Sign(StrNICmpUpper("abd", "ABC", 3)), 1);
  EXPECT_EQ(Sign(StrNICmpUpper("ab", "ABC", 5)), -1);
  EXPECT_EQ(StrNICmpUpper("ab", "AB", 5), 0);
}

Words Sorted(const Words& given) {
  ArgvVector trees{};
  for (const std::string& t : given) ArgvAddCopy(&trees, t.c_str());
  SortTrees(&trees, '/');
  Words out(trees.items, trees.items + trees.count);
  ArgvFree(&trees);
  return out;
}

TEST(ResumeCompare, SortTrees) {
  EXPECT_EQ(Sorted({"/a-b", "/a/b"}), (Words{"/a/b", "/a-b"}));
  EXPECT_EQ(Sorted({"/a", "/a/b"}), (Words{"/a", "/a/b"}));
  EXPECT_EQ(Sorted({"/a/b", "/a"}), (Words{"/a/b", "/a"}));
  EXPECT_EQ(Sorted({"/c", "/b", "/a-b", "/a/b"}), (Words{"/a/b", "/a-b", "/b", "/c"}));
}

TEST_F(Resume, TheFragmentTable) {
  Point(1, "/data/b/x");
  Point(2, "rel/y/");
  ASSERT_EQ(ResumeBuildTable(&table), 1);
  EXPECT_EQ(table.rows, 4);
  EXPECT_EQ(table.cols, 2);
  const uint16_t first[] = {0, 4, 1, 1}, second[] = {3, 1, 0, 0};
  for (int j = 0; j < 4; j++) {
    EXPECT_EQ(ResumeFragmentLength(&table, j, 0), first[j]) << j;
    EXPECT_EQ(ResumeFragmentLength(&table, j, 1), second[j]) << j;
  }
  EXPECT_EQ(ResumeFragmentLength(&table, 4, 0), 0);
  TwFragmentTable none;
  ClearResumeInfo();
  EXPECT_EQ(ResumeBuildTable(&none), 0);
}

// The walk of /data with point /data/b/x: the states level by level.
TEST_F(Resume, StatesAlongTheWalk) {
  const int64_t T = 1000;
  Point(T, "/data/b/x");
  Start("/data");
  EXPECT_EQ(levels.levels.size(), 2u);
  EXPECT_EQ(Top(), States{1});  // the offset of "data"
  Match("/data");
  EXPECT_EQ(Top(), States{1});
  ResumePushLevel(&table, &levels);  // the entries of /data
  EXPECT_EQ(Top(), States{6});       // the offset of "b"
  Match("/data/a");
  EXPECT_EQ(Top(), States{-2});
  EXPECT_EQ(Skip("/data/a", T), 1);
  EXPECT_EQ(Skip("/data/a", T + 1), 0);  // modified after the point's time
  ResumePopLevel(&levels);

  ResumePushLevel(&table, &levels);
  Match("/data/b");
  EXPECT_EQ(Top(), States{6});
  EXPECT_EQ(Skip("/data/b", T, OBJ_DIR), 0);  // directories are written again
  EXPECT_EQ(Skip("/data/b", T), 1);           // a file b sorts before b/x
  ResumePushLevel(&table, &levels);
  EXPECT_EQ(Top(), States{8});
  Match("/data/b/x");
  EXPECT_EQ(Top(), States{8});
  EXPECT_EQ(Skip("/data/b/x", T), 0);  // the point itself
  ResumePushLevel(&table, &levels);    // below x (a directory): after it
  Match("/data/b/x/sub");
  EXPECT_EQ(Top(), States{-3});
  ResumePopLevel(&levels);
  ResumePopLevel(&levels);
  ResumePushLevel(&table, &levels);
  Match("/data/b/w");
  EXPECT_EQ(Top(), States{-2});
  EXPECT_EQ(Skip("/data/b/w", T), 1);
  ResumePushLevel(&table, &levels);  // below an entry before the point
  EXPECT_EQ(Top(), States{-2});
  ResumePopLevel(&levels);
  ResumePopLevel(&levels);
  ResumePushLevel(&table, &levels);
  Match("/data/b/y");
  EXPECT_EQ(Top(), States{-3});
  EXPECT_EQ(Skip("/data/b/y", 0), 0);
  ResumePopLevel(&levels);
  ResumePopLevel(&levels);

  ResumePushLevel(&table, &levels);
  Match("/data/c");
  EXPECT_EQ(Top(), States{-3});
  EXPECT_EQ(Skip("/data/c", 0), 0);
  ResumePopLevel(&levels);
  EXPECT_EQ(levels.levels.size(), 2u);
}

// The root's path decides for the points it passes: a tree before, after,
// on, and at the file-system root.
TEST_F(Resume, TheRootsPath) {
  struct Case {
    const char* root;
    States top;      // after the descent
    States matched;  // after the root's own name
  } cases[] = {
      {"/dat/x", {-2}, {-2}}, {"/data1/x", {-3}, {-3}}, {"/data/b", {6}, {6}},
      {"/data/a", {6}, {-2}}, {"/", {0}, {0}},          {"/zz", {1}, {-3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    ClearResumeInfo();
    table = TwFragmentTable();
    levels = TwResumeLevels();
    Point(5, "/data/b/x");
    Start(c.root);
    EXPECT_EQ(Top(), c.top);
    Match(c.root);
    EXPECT_EQ(Top(), c.matched);
  }
}

// A point with a final "/" denotes the object before it; of several points
// any one that says skip skips.
TEST_F(Resume, AFinalSlashAndSeveralPoints) {
  Point(10, "/t/m/");
  Start("/t");
  ResumePushLevel(&table, &levels);
  Match("/t/m");
  EXPECT_EQ(Skip("/t/m", 0), 0);
  ResumePopLevel(&levels);

  ClearResumeInfo();
  EXPECT_EQ(opt.resumePoints.count, 0);
  table = TwFragmentTable();
  levels = TwResumeLevels();
  Point(10, "/t/b");
  Point(20, "/t/k");
  Start("/t");
  ResumePushLevel(&table, &levels);
  Match("/t/f");
  EXPECT_EQ(Top(), (States{-3, -2}));
  EXPECT_EQ(Skip("/t/f", 15), 1);  // the second point: not modified after 20
  EXPECT_EQ(Skip("/t/f", 25), 0);
}

}  // namespace
