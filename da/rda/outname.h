// Output names: where a backed-up name is restored, by the options of the
// tree that selected it (`opt.selTree`): -into puts the whole name under a
// directory, -as replaces the tree path; a configuration object goes to the
// installation's temporary folder.
#pragma once

#include <cstddef>

// Bytes of the output-name buffers; an output above OUT_NAME_MAX is refused.
#define OUT_NAME_SIZE 1024
#define OUT_NAME_MAX 1022

// The output path of `name` in a process-wide buffer (valid until the next
// call), or NULL when -into or -as would make it longer than OUT_NAME_MAX
// (reported (84, 84) critical).  May clear opt.configuration (a
// configuration object restored as user data).
char* GetFullOutputName(const char* name);

// The length of the output root of tree `tree`: with -into the length of
// the into path plus the tree path's less one, with -as that of the as
// path, otherwise the tree path's without its final "/".  0 for no tree.
size_t RdaOutputRootLength(int tree);

// 1 when tree `tree` has neither -into nor -as (or there is no such tree).
int RdaTreePlain(int tree);
