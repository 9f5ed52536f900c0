// Inside of the encryption library, shared by its modules and its tests.
#pragma once

#include <cstddef>

// Memory for a context: whole pages, kept out of core dumps and, where the
// memory-lock limit allows, out of swap, since they hold a key.  Returns
// zeroed memory of at least `len` bytes, or NULL with errno set.
void* CrypaSecureAlloc(size_t len);

// Wipes the `len` bytes at `mem` (from CrypaSecureAlloc), then returns them
// to the system.  NULL does nothing.
void CrypaSecureFree(void* mem, size_t len);

// Seam for tests: when set, called with the wiped memory just before it is
// returned to the system, so a test can see that nothing was left in it.
extern void (*crypaReleaseHook)(const void* mem, size_t len);
