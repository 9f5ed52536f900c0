// Run-time loading of shared libraries.
//
// A failed load or look-up leaves exactly one error in the error record:
// 1026 marked by "dlopen" or "dlsym" (severity 2) whose system error text is
// the path (or symbol) and the loader's message, so that the marked error's
// text says what could not be loaded and why.
#pragma once

// dlopen(path, flags).  Returns the handle, or NULL with the error record
// cleared and then marked 1026 as described above; both outcomes are traced
// at level 30.  The caller releases the handle with ZR4_FreeLibrary.
void* ZR4_LoadLibrary(const char* path, int flags);

// ZR4_LoadLibrary with RTLD_NOW: every symbol is bound at once.
void* ZR4_LoadLibraryNow(const char* path);

// dlsym(handle, name).  Returns the address, or NULL with 1026 marked as for
// a failed load (function "dlsym", the symbol name in place of the path).
void* ZR4_GetProcAddress(void* handle, const char* name);

// Unloads *holder.  Returns 1 when unloaded (the holder is then cleared), 0
// for a NULL holder or handle and when dlclose fails (traced at level 30).
// `flags` is accepted for callers that pass one and is not used.
int ZR4_FreeLibrary(void** holder, int flags = 0);
