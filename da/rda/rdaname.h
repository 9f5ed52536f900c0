// The check of a backed-up name before anything uses it as a path.
//
// A name from the stream becomes an output path (under -into or -as, or as
// it stands), so it must be absolute, must not climb and must have one
// spelling only: a name with a "." or ".." component could resolve outside
// the tree it was selected by, a relative one against the working directory,
// and an empty component ("//", a trailing "/") would name an object the
// restore already made by another text.
#pragma once

// 1 when `name` is "/" or begins with "/" and has no empty, "." or ".."
// component (so no "//" and no "/" at its end); else 0 (also for NULL and
// "").  Any other bytes are accepted (new lines, bytes that are not UTF-8).
int RdaNameIsSafe(const char* name);
