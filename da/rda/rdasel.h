// Selection: which tree of the option record (`opt.trees`) selects a
// backed-up name, and when the stream has nothing more to offer.
//
// The trees are tried in their order; `opt.selTree` is the tree that
// selected the current object (-1 none) and `OldSelTreeNo` the tree of the
// previous object (set when an object is finished).  Each tree's
// `restFinished` counts down as the stream enters the tree.  A name that
// does not pass the name check (rda/rdaname.h) is never selected.
#pragma once

#include "rda/rdaopt.h"

// The tree of the previous object, -1 at first.
extern int OldSelTreeNo;

// 1 when a tree selects `name` (opt.selTree set to it), else 0.  A tree's
// root counts against its restFinished unless `noDecrement`; reaching the
// -partialbackedfile name ends the restore through RdaExit(0) after the
// normal report (84, 233).
int ObjSelected(int noDecrement, const char* name);

// 1 when an exclude entry of `tree` matches `name` or a leading directory
// part of it (an excluded directory excludes its subtree).
int IsExclude(const RdaTree* tree, const char* name);

// 1 when a skip pattern of `tree` matches the leaf name.
int IsSkipped(const RdaTree* tree, const char* leaf);

// 1 when an only pattern of `tree` matches the leaf name, or `tree` has
// none.
int IsOnly(const RdaTree* tree, const char* leaf);

// 1 when `path` equals `prefix` byte for byte or continues it with "/" or
// "\\", else 0.
int PathIsPrefix(const char* prefix, const char* path);

// 1 when nothing selected can follow `name`: it lies in no tree, every tree
// was entered as often as it may be, and every hard-link group is done.
int RdaRestoreFinished(const char* name);
