// Helpers of the tests of the security configuration and the TLS binding: a
// small install tree (client and server configuration, certificates, lib64
// and lib) that a test child points the install paths at, and the start of
// the common library and IPC in such a child.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "cmn/app/cmninit.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "ipc/ipc.h"

namespace st {

static const char kTestSource[] = "$Id: /src/lib/ipc/sectest.h#1 $";

// A fresh install tree: client/, client/certificates/, server/, lib64/,
// lib/, nls/.  Made by the parent; a child points its paths at it.
class Install {
 public:
  Install() {
    for (const char* d : {"client", "client/certificates", "server", "lib64", "lib", "nls"}) {
      mkdir(root_.file(d).c_str(), 0755);
    }
  }
  const zt::TempDir& root() const { return root_; }
  std::string clientFile() const { return root_.file("client/config"); }
  std::string serverFile() const { return root_.file("server/config"); }
  std::string lib64() const { return root_.file("lib64"); }

  // Points the install paths of the calling process at the tree (the shared
  // logs stay where they are).
  void Use() const {
    Set(cmnPanBase, root_.path());
    Set(cmnPanConfigClient, root_.file("client"));
    Set(cmnPanClientCertificates, root_.file("client/certificates"));
    Set(cmnPanConfig, root_.file("server"));
    Set(cmnPanLib64, root_.file("lib64"));
    Set(cmnPanLib, root_.file("lib"));
    Set(cmnPanNls, root_.file("nls"));
  }

  // Writes the client configuration with "encryption"."enabled" = 1, or
  // without "encryption" at all.
  void SetTls(bool on) const { zt::WriteFile(clientFile(), on ? "encryption={\n\tenabled=1;\n};\n" : ""); }

 private:
  static void Set(char* path, const std::string& value) { snprintf(path, 1024, "%s", value.c_str()); }
  zt::TempDir root_;
};

// In a child: the install paths at `install`, the common library started as
// an agent starts it (no catalogue: its result is not checked) and the error
// record cleared.
inline void StartCmn(const Install& install) {
  install.Use();
  setenv("ZR4_IPC_DNSRETRYCOUNT", "0", 1);
  CmnInitA("SECTEST", "", "", "", "", 0);
  ErhClear(kTestSource, __LINE__);
}

// Runs `body` with the common library started, IPC started with TLS bound and
// torn down afterwards, in a child traced with `ranges` whose failure fails
// the calling test.
inline zt::TracedResult Bound(const Install& install, const std::function<void(IpcSslApi*)>& body,
                              const char* ranges = "1-1023") {
  auto r = zt::RunTraced(
      [&] {
        StartCmn(install);
        EXPECT_EQ(IpcInitSecure(), 0);
        if (!::testing::Test::HasFailure()) body(IpcGetSslApi());
        IpcTerminate();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      ranges);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return r;
}

// The slots of the bound table that are NULL, by position ("" when none).
inline std::string NullSlots(const IpcSslApi& api) {
  std::string out;
  const char* bytes = reinterpret_cast<const char*>(&api);
  for (size_t i = 0; i < sizeof api / sizeof(void*); i++) {
    void* slot;
    memcpy(&slot, bytes + i * sizeof slot, sizeof slot);
    if (slot == nullptr) out += std::to_string(i) + " ";
  }
  return out;
}

// The number of slots of the bound table.
inline constexpr size_t kSlotCount = sizeof(IpcSslApi) / sizeof(void*);

}  // namespace st
