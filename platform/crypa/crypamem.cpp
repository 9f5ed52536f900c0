// Page memory for the encryption contexts.  A context holds a key, so its
// pages are excluded from core dumps (MADV_DONTDUMP) and locked into memory
// when the memory-lock limit allows it (a refused lock is not an error: the
// context still works, it only may be swapped).  Freeing wipes the pages
// before they go back to the system.
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "crypaint.h"

void (*crypaReleaseHook)(const void* mem, size_t len) = nullptr;

namespace {

size_t PageRound(size_t len) {
  long page = sysconf(_SC_PAGESIZE);
  size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return (len + p - 1) / p * p;
}

}  // namespace

void* CrypaSecureAlloc(size_t len) {
  size_t size = PageRound(len);
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    errno = ENOMEM;
    return nullptr;
  }
  madvise(mem, size, MADV_DONTDUMP);
  int saved = errno;
  (void)mlock(mem, size);
  errno = saved;
  return mem;  // anonymous pages come zeroed
}

void CrypaSecureFree(void* mem, size_t len) {
  if (mem == nullptr) return;
  size_t size = PageRound(len);
  OPENSSL_cleanse(mem, size);
  if (crypaReleaseHook != nullptr) crypaReleaseHook(mem, size);
  munlock(mem, size);
  munmap(mem, size);
}
