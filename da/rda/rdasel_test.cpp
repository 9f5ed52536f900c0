// Selection by trees: exclude, skip and only lists, several trees, the tree
// root's count, the partially backed-up file and the end of the useful
// stream.
#include "rda/rdasel.h"

#include <string>
#include <vector>

#include "rda/rdahlink.h"
#include "rda/rdatest.h"

namespace {

// The code under test works on globals, so each test starts with no current or previous tree and
// ends with the hard-link groups freed.
class Selection : public rt::Fixture {
 protected:
  void SetUp() override {
    rt::Fixture::SetUp();
    OldSelTreeNo = -1;
    opt.selTree = -1;
  }
  void TearDown() override {
    HardLinkFree();
    rt::Fixture::TearDown();
  }
  // Parses `words` (after the program name) into the option record.
  static void Options(std::vector<const char*> words) {
    // The parser gets an argv-like array, whose element 0 is the program name.
    words.insert(words.begin(), "fsrs");
    OptParseOptionsR(static_cast<int>(words.size()), words.data());
  }
};

struct SelectCase {
  const char* name;
  int selected;
  int tree;  // opt.selTree after a selection
};

TEST_F(Selection, ExcludeCutsASubtreeSkipAndOnlyTestTheLeaf) {
  Options({"-trees", "/home/u", "-exclude", "/home/u/tmp", "-skip", "*.o", "-only", "*.c"});
  OldSelTreeNo = 0;  // inside a tree already entered: no counting
  // "a.o" falls to skip and "a.h" to only. The last name begins with the tree's bytes and ends in
  // ".c", so only the name check can refuse it.
  const SelectCase cases[] = {
      {"/home/u/tmp", 0, -1},       {"/home/u/tmp/x.c", 0, -1}, {"/home/u/tmpfile.c", 1, 0},
      {"/home/u/a.o", 0, -1},       {"/home/u/a.h", 0, -1},     {"/home/u/d/a.c", 1, 0},
      {"/home/other/a.c", 0, -1},   {"/home/u/../../etc/a.c", 0, -1},
  };
  for (const SelectCase& c : cases) {
    // A refused name can leave selTree as it was, so without this reset an earlier case's index
    // would show.
    opt.selTree = -1;
    EXPECT_EQ(ObjSelected(0, c.name), c.selected) << c.name;
    EXPECT_EQ(opt.selTree, c.tree) << c.name;
  }
}

TEST_F(Selection, WithoutOnlyEveryLeafPasses) {
  Options({"-trees", "/home/u", "-skip", "*.o"});
  EXPECT_EQ(IsOnly(&opt.trees.entries[0], "x.h"), 1);
  // The "::" is needed because googletest's Test class has its own IsSkipped, which would hide the
  // global function here.
  EXPECT_EQ(::IsSkipped(&opt.trees.entries[0], "x.o"), 1);
  EXPECT_EQ(::IsSkipped(&opt.trees.entries[0], "x.oo"), 0);
}

TEST_F(Selection, ASecondTreeSelectsWhatTheFirstExcludes) {
  Options({"-trees", "/a", "-exclude", "/a/x", "-trees", "/a/x"});
  // "/a/x/f" lies in both trees; the exclude entry makes tree 0 pass it on to tree 1.
  EXPECT_EQ(ObjSelected(0, "/a/x/f"), 1);
  EXPECT_EQ(opt.selTree, 1);
  EXPECT_EQ(ObjSelected(0, "/a/y"), 1);
  EXPECT_EQ(opt.selTree, 0);
}

TEST_F(Selection, InsideATreeItsCountFallsOnlyWhenTheTreeChanges) {
  Options({"-trees", "/a", "-trees", "/b"});
  EXPECT_EQ(ObjSelected(0, "/a/f"), 1);
  EXPECT_EQ(opt.trees.entries[0].restFinished, 0);
  // Done by hand because ObjSelected does not set it for names below a root. With it, "/a/g"
  // belongs to the previous tree and is not counted.
  OldSelTreeNo = 0;
  EXPECT_EQ(ObjSelected(0, "/a/g"), 1);
  EXPECT_EQ(opt.trees.entries[0].restFinished, 0);
  EXPECT_EQ(ObjSelected(0, "/b/g"), 1);  // counted below 0 would still select
  EXPECT_EQ(opt.trees.entries[1].restFinished, 0);
  // OldSelTreeNo is still 0, so tree 1 counts again: 0 goes to -1 and is put back to 0, yet the
  // name is selected.
  EXPECT_EQ(ObjSelected(0, "/b/h"), 1);
  EXPECT_EQ(opt.trees.entries[1].restFinished, 0);
}

TEST_F(Selection, ATreeRootMetTwice) {
  Options({"-trees", "/a"});
  EXPECT_EQ(ObjSelected(1, "/a"), 1);  // not counted
  EXPECT_EQ(opt.trees.entries[0].restFinished, 1);
  // Selecting the root already set OldSelTreeNo to 0, but the root branch does not look at it, so
  // this meeting counts: 1 to 0.
  EXPECT_EQ(ObjSelected(0, "/a"), 1);
  EXPECT_EQ(opt.selTree, 0);
  EXPECT_EQ(OldSelTreeNo, 0);
  EXPECT_EQ(opt.trees.entries[0].restFinished, 0);
  opt.selTree = -1;
  EXPECT_EQ(ObjSelected(0, "/a"), 0);  // met more often than allowed
  EXPECT_EQ(opt.trees.entries[0].restFinished, 0);
}

TEST_F(Selection, ReadnoLetsTheRootBeMetThatOften) {
  Options({"-trees", "/a", "-readno", "2"});
  // The count starts at 2 and goes to 1, then 0; the third meeting would make it -1 and is
  // refused.
  EXPECT_EQ(ObjSelected(0, "/a"), 1);
  EXPECT_EQ(ObjSelected(0, "/a"), 1);
  EXPECT_EQ(ObjSelected(0, "/a"), 0);
}

TEST_F(Selection, ARootRefusedByOnlyIsNotSelectedButSetsTheTree) {
  Options({"-trees", "/a", "-only", "*.c"});
  EXPECT_EQ(ObjSelected(0, "/a"), 0);
  // The leaf "a" does not match "*.c". selTree is set on the way out of the root branch,
  // OldSelTreeNo only when the root is accepted.
  EXPECT_EQ(opt.selTree, 0);
  EXPECT_EQ(OldSelTreeNo, -1);
}

// A child that selects `names` in turn and prints what it got.
static zt::ChildResult SelectInChild(const std::vector<std::string>& names) {
  // Reaching the partial name ends the process, so the calls run in a child. ObjSelected is
  // evaluated before printf writes, so the name that ends the restore prints no line.
  return zt::RunInChild([&] {
    for (const std::string& n : names) printf("S%d|%s\n", ObjSelected(0, n.c_str()), n.c_str());
    fflush(stdout);
    // 7 differs from the 0 of RdaExit, so the exit code tells whether all names were gone through.
    return 7;
  });
}

TEST_F(Selection, ThePartiallyBackedUpFileEndsTheRestoreWithExitZero) {
  Options({"-trees", "/a", "-partialbackedfile", "/a/f"});
  // "/a/f*" and "/a/ff" continue "/a/f" without a separator and pass; "/a/f" itself ends the run
  // before "/a/g" is tried.
  zt::ChildResult r = SelectInChild({"/a/e", "/a/f*", "/a/ff", "/a/f", "/a/g"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("S1|/a/e\n"), std::string::npos);
  EXPECT_NE(r.out.find("S1|/a/f*\n"), std::string::npos);
  EXPECT_NE(r.out.find("S1|/a/ff\n"), std::string::npos);
  EXPECT_EQ(r.out.find("|/a/g"), std::string::npos);
  EXPECT_EQ(rt::ReportLines(r.out), (std::vector<std::string>{"R4|233:/a/f"}));
}

TEST_F(Selection, ANameLikeAPatternDoesNotEndTheRestore) {
  Options({"-trees", "/a", "-partialbackedfile", "/a/f"});
  // Read as patterns, all three would match "/a/f"; compared as bytes, none does.
  zt::ChildResult r = SelectInChild({"/a/*", "/a/?", "/a/[f]"});
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_TRUE(rt::ReportLines(r.out).empty());
}

TEST_F(Selection, ThePartialFileBelowTheRootEndsAtTheRootsDirectory) {
  Options({"-trees", "/a/d", "-partialbackedfile", "/a/d"});
  // This name is the tree's root, so it takes the second branch, where PathIsPrefix still accepts
  // equality.
  zt::ChildResult r = SelectInChild({"/a/d"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(rt::ReportLines(r.out), (std::vector<std::string>{"R4|233:/a/d"}));
}

TEST_F(Selection, PathIsPrefixComparesBytesAtABoundary) {
  EXPECT_EQ(PathIsPrefix("/a/f", "/a/f"), 1);
  EXPECT_EQ(PathIsPrefix("/a/f", "/a/f/x"), 1);
  EXPECT_EQ(PathIsPrefix("/a/f", "/a/f\\x"), 1);
  EXPECT_EQ(PathIsPrefix("/a/f", "/a/fx"), 0);
  // Refused by length alone: 3 bytes against 4.
  EXPECT_EQ(PathIsPrefix("/a/f", "/a/"), 0);
  // Equal lengths pass the boundary test, so the byte comparison decides here.
  EXPECT_EQ(PathIsPrefix("/a/f", "/a/*"), 0);
  EXPECT_EQ(PathIsPrefix("/a/*", "/a/f"), 0);
}

TEST_F(Selection, TheRestoreIsFinishedOnlyWhenTreesAndHardLinkGroupsAreDone) {
  Options({"-trees", "/a", "-trees", "/b"});
  EXPECT_EQ(RdaRestoreFinished("/c"), 0);  // no tree entered yet
  // With OldSelTreeNo still -1, one name below each root brings both counts from 1 to 0.
  ASSERT_EQ(ObjSelected(0, "/a/f"), 1);
  ASSERT_EQ(ObjSelected(0, "/b/f"), 1);
  EXPECT_EQ(RdaRestoreFinished("/a/g"), 0);  // inside a tree
  // The root's name lacks the closing "/" of the tree path and is caught by the one-byte-shorter
  // form.
  EXPECT_EQ(RdaRestoreFinished("/b"), 0);    // a tree root
  HardLinkAddName(7, "/a/h");
  EXPECT_EQ(RdaRestoreFinished("/c"), 0);  // a group is pending
  // Fetching the group's only name leaves nothing pending, so the same "/c" now finishes the
  // restore.
  EXPECT_EQ(HardLinkNextName(7, 0), std::string("/a/h"));
  EXPECT_EQ(RdaRestoreFinished("/c"), 1);
}

}  // namespace
