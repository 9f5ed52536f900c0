// Throughput of the compression, encoding and encryption libraries on
// 256 MiB of text-like data handed over in 64 KiB pieces, beside zlib and
// libcrypto called directly and beside the gzip and openssl programs on the
// same data in the same run.  Prints one line per measurement in MB/s
// (10^6 bytes per second of input).
//
// The encryption key is made here with RAND_bytes for this run only and is
// never printed; the openssl program gets a random pass phrase through its
// environment.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dcdedae.h"

extern char** environ;

namespace {

// An exact multiple of kPiece (4096 pieces), so the loops below that step by kPiece never reach
// past the end of the data.
constexpr size_t kTotal = 256u << 20;
constexpr size_t kPiece = 64u << 10;
constexpr int kRounds = 2;

std::vector<unsigned char> gData;
// Read position of ReadPiece and byte count of CountOut. Neither resets itself, so a run that uses
// them has to set them back first.
size_t gAt = 0;
size_t gOut = 0;

long ReadPiece(void* buf, size_t len) {
  // The third limit falls to 0 once gAt is at the end, and the 0 returned then means no more data.
  size_t n = std::min({len, kPiece, gData.size() - gAt});
  memcpy(buf, gData.data() + gAt, n);
  gAt += n;
  return static_cast<long>(n);
}

long CountOut(const void*, size_t len) {
  gOut += len;
  return 1;
}

// Text with numbers and names, about as compressible as file-system data.
void MakeData() {
  static const char* words[] = {"backup", "restore", "object", "record", "block", "agent",
                                "session", "medium", "/home/user/", "file", "data", "\n"};
  std::mt19937 rng(2024);
  // The last pass starts below kTotal and adds at most 18 bytes (an 11-character word, a
  // 7-character number), so the 64 spare bytes rule out a reallocation. The resize below cuts the
  // excess.
  gData.reserve(kTotal + 64);
  char num[32];
  while (gData.size() < kTotal) {
    const char* w = words[rng() % 12];
    gData.insert(gData.end(), w, w + strlen(w));
    int n = snprintf(num, sizeof num, " %u ", static_cast<unsigned>(rng() % 100000));
    gData.insert(gData.end(), num, num + n);
  }
  gData.resize(kTotal);
}

// Rate of the fastest round. It divides kTotal by the time whatever `run` did, so `run` must
// handle the full 256 MiB and must restore its own state, being called kRounds times. A round of
// 0.5 s gives 536.9 MB/s.
double Best(const std::function<void()>& run) {
  double best = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double mbs = kTotal / s / 1e6;
    if (mbs > best) best = mbs;
  }
  return best;
}

// Runs a program with its output thrown away; false when it failed.
bool RunQuiet(std::vector<std::string> args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is redirected; error messages of the program still show.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, a by-value parameter that lives until the return,
  // after the child has been waited for.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned char gKey[DAE_KEY_LEN];

// Callback through which the encryption library asks for key material. A random request is
// answered by writing DAE_IV_LEN bytes at the start of `info` itself, not into a field; other
// actions get the run's key.
int BenchKeyInfo(int, char*, DaeKeyInfo* info, int action, void*) {
  if (action == DAE_ACTION_RANDOM) {
    return RAND_bytes(reinterpret_cast<unsigned char*>(info), DAE_IV_LEN) == 1
               ? DAE_KEYINFO_RANDOM_REPLY
               : -1;
  }
  memcpy(info->key, gKey, DAE_KEY_LEN);
  return DAE_KEYINFO_KEY_REPLY;
}

void Report(const char* what, double mbs) { printf("%-46s %9.1f MB/s\n", what, mbs); }

}  // namespace

int main() {
  MakeData();
  char path[] = "/tmp/dcdedae_bench_XXXXXX";
  int fd = mkstemp(path);
  // A short write counts as failure too, since the programs must read the same amount of data as
  // the library calls.
  if (fd < 0 || write(fd, gData.data(), gData.size()) != static_cast<ssize_t>(gData.size())) {
    perror("temporary file");
    return 1;
  }
  close(fd);
  printf("%zu MiB of text-like data in %zu KiB pieces, best of %d\n", kTotal >> 20, kPiece >> 10,
         kRounds);

  // Compression.
  char block[DC_PARAM_LEN] = DC_PARAM_TEXT;
  // Two calls on the same block, in this order: the first has to answer with the handshake, the
  // second with the agreement. The second is not made if the first fails.
  if (DcInit(block) != PAKK_HANDSHAKE || DcInit(block) != PAKK_AGREED) return 1;
  printf("compression: %s\n", block);
  Report("DcCompress (libpakk_64bit)", Best([] {
           gAt = gOut = 0;
           if (DcCompress(ReadPiece, CountOut) != 1) abort();
         }));
  // gOut is reset in each round, so it holds the size from the last round alone, not a sum.
  printf("  compressed to %.1f%%\n", 100.0 * gOut / kTotal);
  Report("zlib deflate level 1, called directly", Best([] {
           z_stream z{};
           deflateInit(&z, Z_BEST_SPEED);
           std::vector<unsigned char> out(256 << 10);
           // `<=` gives one pass more than there are pieces: at kTotal n is 0, which selects
           // Z_FINISH and flushes what deflate still holds.
           for (size_t at = 0; at <= kTotal; at += kPiece) {
             size_t n = std::min(kPiece, kTotal - at);
             int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
             z.next_in = gData.data() + at;
             z.avail_in = static_cast<uInt>(n);
             // A completely filled output buffer may mean that more output is waiting, so deflate
             // is called again until it leaves room. The output is overwritten, not kept.
             do {
               z.next_out = out.data();
               z.avail_out = static_cast<uInt>(out.size());
               deflate(&z, flush);
             } while (z.avail_out == 0);
             if (n == 0) break;
           }
           deflateEnd(&z);
         }));
  // This time includes starting the program, its file reading and the wait for its exit.
  double gz = Best([&] {
    if (!RunQuiet({"gzip", "-1", "-c", path})) printf("  (gzip failed)\n");
  });
  Report("gzip -1 (program, reads the file)", gz);

  // Kept for the decompression figure.
  std::vector<unsigned char> packed;
  {
    // The timed rounds left gAt at the end of the data; without this reset `packed` would stay
    // empty.
    gAt = 0;
    // Static, so that the lambda can reach it without a capture.
    static std::vector<unsigned char>* sink;
    sink = &packed;
    DcCompress(ReadPiece, [](const void* b, size_t n) -> long {
      const unsigned char* p = static_cast<const unsigned char*>(b);
      sink->insert(sink->end(), p, p + n);
      return 1;
    });
  }
  {
    static std::vector<unsigned char>* src;
    static size_t at;
    src = &packed;
    Report("DcDecompress (per MB of output)", Best([] {
             at = 0;
             gOut = 0;
             int r = DcDecompress(
                 [](void* b, size_t n) -> long {
                   // Here kPiece limits the compressed input per call.
                   n = std::min({n, kPiece, src->size() - at});
                   memcpy(b, src->data() + at, n);
                   at += n;
                   return static_cast<long>(n);
                 },
                 CountOut, PAKK_HANDSHAKE);
             // Checking for exactly kTotal bytes also makes the rate right, as Best divides by the
             // output size here.
             if (r != DC_COMPLETE || gOut != kTotal) abort();
           }));
  }
  DcExit();

  // Encoding.
  Report("DeEncode (libenco_64bit)", Best([] {
           for (size_t at = 0; at < kTotal; at += kPiece) DeEncode(gData.data() + at, kPiece);
         }));

  // Encryption.
  RAND_bytes(gKey, sizeof gKey);
  DaeStartRecord s;
  memset(&s, 0, sizeof s);
  s.type = DAE_TYPE_AES256;
  s.version = DAE_START_VERSION;
  s.mode = DAE_MODE_BACKUP;
  s.keyInfo = BenchKeyInfo;
  void* ctx = DaeInit(&s);
  DaeEntityRecord e;
  memset(&e, 0, sizeof e);
  e.type = DAE_ENTITY_TYPE_2;
  strcpy(e.name, "bench");
  e.nameLen = 5;
  // The null test comes first, so no refresh is tried without a context.
  if (ctx == nullptr || DaeRefreshEncryptCtx(ctx, -1, nullptr, &e) != DAE_SUCCESS) return 1;
  Report("DaeEncryptData AES-256-CTR (libcrypa_64bit)", Best([ctx] {
           for (size_t at = 0; at < kTotal; at += kPiece) DaeEncryptData(ctx, gData.data() + at, kPiece);
         }));
  DaeExit(&ctx);
  Report("EVP AES-256-CTR, called directly", Best([] {
           unsigned char iv[16] = {0};
           // Each round makes its own context, so the key setup is part of the timing.
           EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
           EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, gKey, iv);
           int outl = 0;
           for (size_t at = 0; at < kTotal; at += kPiece) {
             // Encrypts in place, so gData no longer holds the text afterwards. CTR gives as many
             // bytes as it takes, so no final call is needed. The temporary file keeps the
             // original text for the openssl program.
             EVP_EncryptUpdate(c, gData.data() + at, &outl, gData.data() + at, kPiece);
           }
           EVP_CIPHER_CTX_free(c);
         }));
  unsigned char pass[16];
  RAND_bytes(pass, sizeof pass);
  std::string passHex;
  for (unsigned char b : pass) {
    char two[3];
    // Two digits and the terminating NUL fill `two`; the zero padding keeps 7 as "07", so 16 bytes
    // always give 32 characters.
    snprintf(two, sizeof two, "%02x", b);
    passHex += two;
  }
  // RunQuiet hands `environ` to the child, so the variable must be set before the runs; it is
  // removed right after them.
  setenv("ZELT_BENCH_PASS", passHex.c_str(), 1);
  bool haveOpenssl = true;
  double ossl = Best([&] {
    // Holds the result of the last round, which decides below whether the figure is printed.
    haveOpenssl = RunQuiet({"openssl", "enc", "-aes-256-ctr", "-pbkdf2", "-pass",
                            "env:ZELT_BENCH_PASS", "-in", path, "-out", "/dev/null"});
  });
  unsetenv("ZELT_BENCH_PASS");
  if (haveOpenssl) {
    Report("openssl enc -aes-256-ctr (program, reads the file)", ossl);
  } else {
    printf("openssl program missing or failed: compare with the direct EVP figure\n");
  }
  // Both programs read this file by its path, so it can go only after the last of their runs.
  unlink(path);
  return 0;
}
