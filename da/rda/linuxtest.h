// Test helpers of the Linux restore layer: a fixture that installs the
// layer over the POSIX switch, fixture mount tables, the distribution seam
// and the ACL library's own functions for making and reading ACLs.  Include
// once per test program (it includes posixtest.h).
#pragma once

#include <dlfcn.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "dacmn/aclload.h"
#include "rda/linux.h"
#include "rda/posixtest.h"

namespace lt {

// A version text that passes the distribution check, and one of this kind
// of machine that does not.
inline const char kDebianVersion[] = "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12)\n";
inline const char kPlainVersion[] = "Linux version 6.18.44-fc-v1607 (builder@sandboxing) (gcc (GCC) 16.2.0)\n";

class Layer : public pt::Switch {
 protected:
  void SetUp() override {
    pt::Switch::SetUp();
    ResetLayer();
    Version(kPlainVersion);
    RdaSwitchInit();
  }
  void TearDown() override {
    ResetLayer();
    pt::Switch::TearDown();
  }
  static void ResetLayer() {
    LinuxDynUnlinkAclLib();
    aclMsg = aclLibLoaded = xattrOnVolume = aclOnVolume = aclMsgShown = 0;
    linuxMountTable = "/etc/mtab";
    linuxVersionFile = "/proc/version";
    linuxAclLibraries[0] = "/lib64/libacl.so.1";
    linuxAclLibraries[1] = "/lib/x86_64-linux-gnu/libacl.so.1";
    unsetenv("ZR4ACL_MSG");
  }
  // The distribution check reads `text` from now on.
  void Version(const std::string& text) {
    zt::WriteFile(dir.file("version"), text);
    versionPath = dir.file("version");
    linuxVersionFile = versionPath.c_str();
  }
  // The layer installed again with the distribution seam on: the libraries
  // are loaded.
  void Loaded() {
    Version(kDebianVersion);
    RdaSwitchInit();
    ASSERT_EQ(aclLibLoaded, 1);
  }
  // A mount table of `lines`, read from now on.
  void Table(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    zt::WriteFile(dir.file("mtab"), text);
    tablePath = dir.file("mtab");
    linuxMountTable = tablePath.c_str();
  }
  // A directory of the test's folder (made when missing).
  std::string Dir(const std::string& name, mode_t mode = 0755) {
    std::string path = dir.file(name);
    mkdir(path.c_str(), mode);
    chmod(path.c_str(), mode);
    return path;
  }
  std::string versionPath, tablePath;
};

// The ACL library's functions that the agent does not load, taken from the
// same library as the loaded ones.
struct AclTools {
  acl_t (*fromText)(const char*) = nullptr;
  int (*setFile)(const char*, acl_type_t, acl_t) = nullptr;
  AclTools() {
    if (libaclHandle == nullptr) return;
    fromText = reinterpret_cast<acl_t (*)(const char*)>(dlsym(libaclHandle, "acl_from_text"));
    setFile = LinuxAclSetFile;
  }
  // The external form of the ACL `text` (as a backup writes it), or "".
  std::string External(const char* text) const {
    acl_t acl = fromText != nullptr ? fromText(text) : nullptr;
    if (acl == nullptr) return "";
    ssize_t n = LinuxAclSize(acl);
    std::string bytes(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n <= 0 || LinuxAclCopyExt(bytes.data(), acl, n) < 0) bytes.clear();
    LinuxAclFree(acl);
    return bytes;
  }
};

// The bytes of the attribute `name` of `path` (not following a final
// link), or "-" when it has none.
inline std::string Xattr(const std::string& path, const char* name) {
  char value[4096];
  ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("-") : std::string(value, static_cast<size_t>(n));
}

// An ACL buffer holding `bytes` (heap, owned by the entry it is given to).
inline AclBuffer* Buffer(const std::string& bytes, uint32_t objID = 7) {
  AclBuffer* b = static_cast<AclBuffer*>(safe_calloc(1, sizeof(AclBuffer), "linuxtest", __LINE__));
  b->objID = objID;
  b->length = static_cast<uint32_t>(bytes.size());
  b->data = static_cast<char*>(safe_malloc(bytes.size() + 1, "linuxtest", __LINE__));
  memcpy(b->data, bytes.data(), bytes.size());
  return b;
}

}  // namespace lt
