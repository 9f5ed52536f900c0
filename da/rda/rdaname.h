// The check of a backed-up name before anything uses it as a path.
//
// A name from the stream becomes an output path (under -into or -as, or as
// it stands), so it must be absolute and must not climb: a name with a "."
// or ".." component could resolve outside the tree it was selected by, and a
// relative one against the working directory.
#pragma once

// 1 when `name` begins with "/" and has no "." or ".." component; else 0
// (also for NULL and "").  Any other bytes are accepted (new lines, bytes
// that are not UTF-8, empty components).
int RdaNameIsSafe(const char* name);
