// What the records of a stream may do to what fsrs restores, end to end (fsbk
// backs the fixture up, fsrs restores it), in two tables of cases.
//
// AclOnto: a tree with access and default ACLs whose owning group's entry
// is narrower than the mask (a file 0640 with u:4400:rw-,g::r--,m::rw-, a
// folder with a default ACL and a file made in it after, a folder whose
// group has no right at all) and a file of another owner with a capability,
// backed up from the test's own folder, restored onto each kind of file
// system the machine can make (a row each: ext4, XFS and Btrfs on loop
// devices where their tools are installed and a loop device can be had,
// Btrfs mounted without ACLs, tmpfs, and ramfs, which keeps no extended
// attributes), from the stream as it is and from the stream without its
// attribute records of the ACL's names or without its ACL records, as root
// and as a user (nobody, her own objects).  Where the target keeps ACLs
// and the stream brings one it can take (its attribute records, or ACL
// records of the target's file-system type) the ACLs and modes are the
// source's; anywhere else no ACL, and each mode gives the owning group its
// entry's rights within the mask, never the mask; ACL records of another
// type are named with both types (84/96), a target without ACLs with its
// type (84/97).  The capability of the other owner's file survives its
// owner's change.  An ACL that comes only as attribute records is not on a
// folder while the restore fills it (a run killed in it), and the same
// command completes the restore.
//
// Refused: the folders a run refuses, each kind a row, as root and as a
// user: a third user's folder (in merge, -overwrite and old merge), one a
// killed restore made and filled for another place and that its user then
// renamed in its folder to the stream's name of the same length, one a
// killed restore made for another place that a trusted link at a tree's
// root leads to (merge and -overwrite each), and one -no_overwrite keeps.
// The stream announces in it a file, a symbolic link, a folder with a file,
// a name of a hard-link group whose data comes later with a name in another
// folder, and the name that carries the data of a group whose other name
// came earlier.  Nothing is made in the folder and nothing in it changes;
// it is named, and so is each name of a hard-link group it holds, with
// the folder; the groups are made at their other names; the run does not
// end with 0 where the folder is refused (-no_overwrite keeps it and names
// it, 84/116, and ends with 0, as the mode says).  Where the report says to
// remove the folder and run the same command again, that completes the
// tree.
//
// Each row mounts its file systems in a mount namespace of its own, so a
// row that fails leaves no mount behind; a row whose kind cannot be made
// (a missing tool, no loop device, not root) is skipped with the reason.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hungfuse.h"
#include "rda/fsrstest.h"
#include "rda/linux.h"
#include "streamread.h"
#include "testsupport.h"
#include "treecmp.h"
#include "zr4df/darec.h"

namespace {

const int kRunMs = 120000;
const uid_t kNobody = 65534;
const uid_t kCarol = 4321;    // a third user
const uid_t kOther = 4322;    // another owner in the tree
const uid_t kAclUser = 4400;  // named in the ACLs
const char kDebianVersion[] = "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12)\n";
const char kAccess[] = "system.posix_acl_access";
const char kDefault[] = "system.posix_acl_default";

void SetTimes(const std::string& path, time_t mtime) {
  struct timespec ts[2] = {{mtime - 100, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The value of the attribute `name` of `path` (not following a final link),
// "-" when it has none.
std::string Attr(const std::string& path, const char* name) {
  char value[8192];
  ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("-") : std::string(value, static_cast<size_t>(n));
}

// One entry of an ACL as the kernel keeps it: its tag (1 owner, 2 a named
// user, 4 the owning group, 8 a named group, 0x10 the mask, 0x20 others),
// its permissions (4 read, 2 write, 1 execute) and the id of a named entry.
struct AclEntry {
  uint16_t tag, perm;
  uint32_t id;
};

// Sets the ACL `entries` (in the order of their tags) as the attribute
// `name` ("system.posix_acl_access" or "..._default") of `path`.
void SetAcl(const std::string& path, const char* name, const std::vector<AclEntry>& entries) {
  std::string value = {2, 0, 0, 0};
  for (const AclEntry& e : entries) {
    const unsigned char bytes[8] = {static_cast<unsigned char>(e.tag),  static_cast<unsigned char>(e.tag >> 8),
                                    static_cast<unsigned char>(e.perm), static_cast<unsigned char>(e.perm >> 8),
                                    static_cast<unsigned char>(e.id),   static_cast<unsigned char>(e.id >> 8),
                                    static_cast<unsigned char>(e.id >> 16), static_cast<unsigned char>(e.id >> 24)};
    value.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}

// The path of the system's tool `name` in the usual folders, "" when it
// is in none.
std::string Tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs `args` (args[0] a path); its result.
zt::ChildResult Command(const std::vector<std::string>& args) {
  return zt::RunInChild([&] {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
  });
}

// ---- File systems ---------------------------------------------------------------------------

// The kinds of file system a row restores onto.
enum Kind { kExt4, kXfs, kBtrfs, kBtrfsNoAcl, kTmpfs, kRamfs };

// A file system of `kind` mounted at `dir` in the test's own mount namespace
// (made, with its image in `images` for the kinds on a loop device), and
// unmounted when the object goes.  ok() false with why() where the kind
// cannot be made here.
class Volume {
 public:
  Volume(Kind kind, const std::string& images, const std::string& dir) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    if (geteuid() != 0) {
      why_ = "mounting needs root";
      return;
    }
    if (!zt::PrivateMounts()) {
      why_ = "no mount namespace of the test's own";
      return;
    }
    if (kind == kTmpfs || kind == kRamfs) {
      const char* type = kind == kTmpfs ? "tmpfs" : "ramfs";
      mounted_ = mount("none", dir.c_str(), type, 0, "mode=0755") == 0;
      if (!mounted_) why_ = std::string("cannot mount ") + type + ": " + strerror(errno);
      return;
    }
    // Sizes the tools accept as the least (XFS's image is sparse).
    struct Make {
      const char* tool;
      off_t size;
      std::vector<std::string> flags;
    };
    const Make make = kind == kExt4  ? Make{"mkfs.ext4", 16 << 20, {"-q", "-F", "-E", "nodiscard"}}
                      : kind == kXfs ? Make{"mkfs.xfs", 300 << 20, {"-q", "-K"}}
                                     : Make{"mkfs.btrfs", 128 << 20, {"-q", "-K"}};
    const std::string tool = Tool(make.tool), mounter = Tool("mount");
    if (tool.empty() || mounter.empty()) {
      why_ = std::string(tool.empty() ? make.tool : "mount") + " is not installed";
      return;
    }
    mkdir(images.c_str(), 0700);
    const std::string image = images + "/" + make.tool + ".img";
    int fd = open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, make.size) != 0) {
      why_ = "cannot make the image " + image;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    std::vector<std::string> args{tool};
    args.insert(args.end(), make.flags.begin(), make.flags.end());
    args.push_back(image);
    zt::ChildResult mk = Command(args);
    if (mk.exitCode != 0) {
      why_ = std::string(make.tool) + " failed: " + mk.out + mk.err;
      return;
    }
    // The loop device goes with the mount (mount sets it to clear itself),
    // also when the namespace ends with the test's process.
    zt::ChildResult m = Command({mounter, "-o", kind == kBtrfsNoAcl ? "loop,noacl" : "loop", image, dir});
    mounted_ = m.exitCode == 0;
    if (!mounted_) why_ = "no loop device to mount on: " + m.out + m.err;
  }
  ~Volume() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_, why_;
  bool mounted_ = false;
};

// The type of the mount that holds `path`, as the mount table names it.
std::string MountType(const std::string& path) {
  const std::string dir = zt::MountOf(path);
  std::ifstream in("/proc/self/mounts");
  std::string device, at, type, rest, found;
  while (in >> device >> at >> type && std::getline(in, rest))
    if (at == dir) found = type;
  return found;
}

// ---- Streams --------------------------------------------------------------------------------

// The stream `bytes` with the type-2 records for which `drop` says so
// turned into padding of the same length (its header's type word, in
// stream order, rewritten), so that the records around them stay as they
// were.
std::string WithoutRecords(const std::string& bytes,
                           const std::function<bool(const zt::StreamRecord&)>& drop) {
  zt::StreamFile f = zt::ReadStreamBytes(std::vector<unsigned char>(bytes.begin(), bytes.end()));
  EXPECT_TRUE(f.ok) << f.error;
  std::string out = bytes;
  for (const zt::StreamRecord& r : f.records) {
    if (r.header.type != DA_REC_OBJ_SYS || !drop(r)) continue;
    // Its header in stream order, which its sequence number makes one of a
    // kind in the stream.
    const uint32_t fields[] = {r.header.magic,   r.header.type,  r.header.subType,
                               r.header.version, r.header.seqNo, r.header.length};
    std::string header;
    for (uint32_t v : fields) {
      const uint32_t net = htonl(v);
      header.append(reinterpret_cast<const char*>(&net), sizeof net);
    }
    const size_t at = out.find(header);
    EXPECT_NE(at, std::string::npos) << "record " << r.header.seqNo << " not found";
    EXPECT_EQ(out.find(header, at + 1), std::string::npos) << "record " << r.header.seqNo << " found twice";
    if (at == std::string::npos) continue;
    const uint32_t pad = htonl(DA_REC_PAD);
    out.replace(at + 4, 4, reinterpret_cast<const char*>(&pad), 4);
  }
  return out;
}

// The name of the attribute that the type-2 record `r` of subtype 46 sets.
std::string AttributeName(const zt::StreamRecord& r) {
  DaSysXattrRecord x{};
  if (r.header.subType != DA_SUB_SYS_XATTR || r.raw.size() < DA_SYSXATTR_FIXED) return "";
  DaSysXattrRecGet(reinterpret_cast<const unsigned char*>(r.raw.data()), &x);
  if (x.nameOff >= r.raw.size() || x.nameLen == 0 || x.nameLen > r.raw.size() - x.nameOff) return "";
  return std::string(r.raw.c_str() + x.nameOff);
}

// ---- The common ground of the tables ---------------------------------------------------------

class Records : public ::testing::Test {
 protected:
  void BaseSetUp() {
    chmod(tree.root().path().c_str(), 0755);
    src = tree.root().file("src");
    stream = tree.root().file("F");
    version = tree.root().file("version");
    zt::WriteFile(version, kDebianVersion);
    chmod(version.c_str(), 0644);
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  }

  void Backup() {
    time_t t = 1500000000;
    for (const std::string& p : Below(src)) SetTimes(p, t += 1000);
    zt::ProgramRun bk =
        tree.Run({"-vol", zt::MountOf(src), "-trees", src, "-output", stream}, {"ZELT_TEST_PROC_VERSION=" + version});
    bk.args[0] = FSBK_PATH;
    zt::ChildResult b = zt::RunInPty(bk, kRunMs);
    ASSERT_EQ(b.exitCode, 0) << b.out;
    chmod(stream.c_str(), 0644);
  }

  // A folder `path` of `owner`'s, made with the folders on the way to it
  // (root's, 0755).
  static void Folder(const std::string& path, uid_t owner, mode_t mode = 0755) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
  }

  // fsrs with `words` as root or nobody, with `env`.
  zt::ChildResult Fsrs(const std::vector<std::string>& words, bool nobody, std::vector<std::string> env = {}) const {
    env.insert(env.end(), {"ZELT_TEST_PROC_VERSION=" + version, "ZR4CHECKPOINTDIR", "ZELT_TEST_NO_TMPFILE",
                           "ZELT_TEST_CKP_SIGNAL"});
    bool oldMerge = std::find(words.begin(), words.end(), "-merge_new") != words.end();
    env.push_back(oldMerge ? "ZR4OLDMERGE=1" : "ZR4OLDMERGE");
    if (std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("ZELT_TEST_CKP_KILL", 0) == 0; }) ==
        env.end())
      env.push_back("ZELT_TEST_CKP_KILL");
    return RunAs(tree.Run(words, env), nobody, kRunMs);
  }

  AgentTree tree;
  std::string src, stream, version;
};

// ---- AclOnto: the table's ACL fixture onto every kind of file system ------------------------

struct OntoRow {
  const char* name;
  Kind kind;
  const char* type;  // the mount table's name of its type
  bool acls;         // it keeps ACLs
  bool attributes;   // it keeps extended attributes (and the restore's marks)
};

void PrintTo(const OntoRow& row, std::ostream* os) { *os << row.name; }

const OntoRow kOnto[] = {
    {"ext4", kExt4, "ext4", true, true},          {"xfs", kXfs, "xfs", true, true},
    {"btrfs", kBtrfs, "btrfs", true, true},       {"btrfs_noacl", kBtrfsNoAcl, "btrfs", false, true},
    {"tmpfs", kTmpfs, "tmpfs", true, true},       {"ramfs", kRamfs, "ramfs", false, false},
};

// What the stream brings of the ACLs.
enum Brings { kBoth, kAclRecords, kAttrRecords };
const char* const kBringsNames[] = {"both", "aclrecords", "attrrecords"};

// The objects of the fixture whose ACLs and modes are looked at, below the
// tree's folder.
const char* const kAclObjects[] = {"/mine", "/mine/f", "/mine/sub", "/mine/sub/g"};

class AclOnto : public Records, public ::testing::WithParamInterface<OntoRow> {
 protected:
  void SetUp() override {
    const OntoRow& row = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "the table gives objects to other owners and mounts file systems";
    BaseSetUp();
    volume = std::make_unique<Volume>(row.kind, tree.root().file("images"), tree.root().file("vol"));
    if (!volume->ok()) GTEST_SKIP() << row.name << ": " << volume->why();
    MakeFixture();
    if (HasFatalFailure() || IsSkipped()) return;
    Backup();
    const std::string bytes = zt::ReadFile(stream);
    auto aclName = [](const zt::StreamRecord& r) {
      const std::string n = AttributeName(r);
      return n == kAccess || n == kDefault;
    };
    variants[kBoth] = stream;
    variants[kAclRecords] = tree.root().file("F.aclrecords");
    zt::WriteFile(variants[kAclRecords], WithoutRecords(bytes, aclName));
    variants[kAttrRecords] = tree.root().file("F.attrrecords");
    zt::WriteFile(variants[kAttrRecords], WithoutRecords(bytes, [](const zt::StreamRecord& r) {
                    return r.header.subType == DA_SUB_SYS_ACL;
                  }));
    for (const std::string& v : variants) chmod(v.c_str(), 0644);
    sourceType = LinuxFsTypeCode(MountType(src).c_str());
  }

  // src/cap, another owner's program with a capability; src/mine, nobody's:
  // mine (0750, an access and a default ACL), mine/f (0640, the owning
  // group's entry r-- in a mask rw-), mine/sub (0750, its group without a
  // right in a mask r-x, a default ACL) and mine/sub/g, made in it after.
  void MakeFixture() {
    const std::string mine = src + "/mine", sub = mine + "/sub";
    zt::WriteFile(src + "/cap", std::string(4096, 'p'));
    ASSERT_EQ(chown((src + "/cap").c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod((src + "/cap").c_str(), 0755), 0);
    // CAP_NET_RAW permitted and effective (revision 2); an owner change
    // takes it away.
    const unsigned char cap[20] = {1, 0, 0, 2, 0, 0x20, 0, 0};
    ASSERT_EQ(setxattr((src + "/cap").c_str(), "security.capability", cap, sizeof cap, 0), 0);
    ASSERT_EQ(mkdir(mine.c_str(), 0750), 0);
    if (lsetxattr(mine.c_str(), kAccess, "", 0, 0) != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))
      GTEST_SKIP() << "the test's folder keeps no ACLs";
    SetAcl(mine, kAccess, {{1, 7, ~0u}, {2, 7, kAclUser}, {4, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 0, ~0u}});
    SetAcl(mine, kDefault, {{1, 7, ~0u}, {2, 6, kAclUser}, {4, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 0, ~0u}});
    zt::WriteFile(mine + "/f", "the file of the finding");
    ASSERT_EQ(chmod((mine + "/f").c_str(), 0640), 0);
    SetAcl(mine + "/f", kAccess, {{1, 6, ~0u}, {2, 6, kAclUser}, {4, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 0, ~0u}});
    ASSERT_EQ(mkdir(sub.c_str(), 0750), 0);
    SetAcl(sub, kAccess, {{1, 7, ~0u}, {2, 5, kAclUser}, {4, 0, ~0u}, {0x10, 5, ~0u}, {0x20, 0, ~0u}});
    SetAcl(sub, kDefault, {{1, 7, ~0u}, {2, 7, kAclUser}, {4, 1, ~0u}, {0x10, 7, ~0u}, {0x20, 0, ~0u}});
    zt::WriteFile(sub + "/g", "made under a default ACL");
    for (const std::string& p : Below(mine)) ASSERT_EQ(lchown(p.c_str(), kNobody, kNobody), 0) << p;
    ASSERT_NE(Attr(sub + "/g", kAccess), "-") << "nothing inherited";
  }

  // The mode, owner and ACLs of each object below `out`'s tree against the
  // source: the same where `aclBack`, else no ACL and the owning group's
  // rights within the mask; "" when alike.
  std::string AclDifferences(const std::string& out, bool aclBack) const {
    std::string diff;
    for (const char* rel : kAclObjects) {
      const std::string from = src + rel, to = out + src + rel;
      struct stat a {}, b {};
      if (lstat(from.c_str(), &a) != 0 || lstat(to.c_str(), &b) != 0) {
        diff += std::string("missing ") + rel + "\n";
        continue;
      }
      const std::string access = Attr(from, kAccess), deflt = Attr(from, kDefault);
      char line[160];
      if (a.st_uid != b.st_uid || a.st_gid != b.st_gid) diff += std::string("owner of ") + rel + "\n";
      if (aclBack) {
        if (Attr(to, kAccess) != access) diff += std::string("access ACL of ") + rel + "\n";
        if (Attr(to, kDefault) != deflt) diff += std::string("default ACL of ") + rel + "\n";
        if ((a.st_mode & 07777) != (b.st_mode & 07777)) {
          snprintf(line, sizeof line, "mode of %s: %o, not %o\n", rel, b.st_mode & 07777, a.st_mode & 07777);
          diff += line;
        }
        continue;
      }
      if (HasAttribute(to, "system.posix_acl_")) diff += std::string("an ACL on ") + rel + "\n";
      // The group's entry within the mask: what it could do, no more.
      const int rights = AclGroupWithinMask(access);
      const mode_t want = rights < 0 ? a.st_mode & 07777 : (a.st_mode & 07707) | static_cast<mode_t>(rights) << 3;
      if ((b.st_mode & 07777) != want) {
        snprintf(line, sizeof line, "mode of %s: %o, not %o (the source's %o)\n", rel, b.st_mode & 07777, want,
                 a.st_mode & 07777);
        diff += line;
      }
    }
    return diff;
  }

  std::unique_ptr<Volume> volume;
  std::string variants[3];
  uint32_t sourceType = 0;
};

TEST_P(AclOnto, Row) {
  const OntoRow& row = GetParam();
  const std::string base = tree.root().file("vol");
  const uint32_t targetType = LinuxFsTypeCode(row.type);
  const std::string sourceName =
      LinuxFsTypeName(sourceType)[0] != '\0' ? LinuxFsTypeName(sourceType) : "type " + std::to_string(sourceType);
  for (int brings = kBoth; brings <= kAttrRecords; brings++) {
    for (bool nobody : {false, true}) {
      SCOPED_TRACE(std::string(kBringsNames[brings]) + (nobody ? ", as nobody" : ", as root"));
      const std::string out = base + "/" + kBringsNames[brings] + (nobody ? "_nobody" : "_root");
      Folder(out, nobody ? kNobody : 0);
      const std::vector<std::string> words = {"-input", variants[brings], "-trees", nobody ? src + "/mine" : src,
                                              "-into", out};
      const bool aclRecords = brings != kAttrRecords, attrRecords = brings != kAclRecords;
      if (brings == kAttrRecords && !nobody && row.acls) {
        // Killed while the folder with the ACL is filled: it carries the
        // mark and no ACL, nor does its folder.
        zt::ChildResult killed = Fsrs(words, nobody, {"ZELT_TEST_CKP_KILL=name:/mine/sub/g"});
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
        for (const char* rel : {"/mine", "/mine/sub"}) {
          const std::string folder = out + src + rel;
          EXPECT_TRUE(HasAttribute(folder, "zelt.filling")) << rel << " not marked as being filled";
          EXPECT_FALSE(HasAttribute(folder, "system.posix_acl_")) << "an ACL on " << rel << " while it is filled";
          struct stat st {};
          ASSERT_EQ(lstat(folder.c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 077, 0u) << rel << " open to others while it is filled";
        }
      }
      zt::ChildResult r = Fsrs(words, nobody);
      EXPECT_EQ(r.exitCode, 0) << r.out;
      // The ACL comes back where the target keeps it and the stream brings
      // it in a form it takes.
      const bool aclBack = row.acls && (attrRecords || (aclRecords && sourceType == targetType));
      EXPECT_EQ(AclDifferences(out, aclBack), "") << r.out;
      const std::string otherType = "96:" + sourceName + "|" + row.type + "\n";
      EXPECT_EQ(r.out.find(otherType) != std::string::npos, row.acls && aclRecords && sourceType != targetType)
          << otherType << r.out;
      const std::string noAcls = std::string("97:") + row.type + "\n";
      EXPECT_EQ(r.out.find(noAcls) != std::string::npos, !row.acls) << noAcls << r.out;
      for (const char* rel : {"/mine/f", "/mine/sub/g"})
        EXPECT_EQ(zt::ReadFile(out + src + rel), zt::ReadFile(src + rel)) << rel;
      if (!nobody) {
        // The other owner's program keeps its capability.
        const std::string cap = out + src + "/cap";
        struct stat st {};
        ASSERT_EQ(lstat(cap.c_str(), &st), 0) << r.out;
        EXPECT_EQ(st.st_uid, kOther);
        if (row.attributes) {
          EXPECT_EQ(Attr(cap, "security.capability"), Attr(src + "/cap", "security.capability"))
              << "the capability of another owner's file is lost\n"
              << r.out;
        }
      }
      for (const std::string& p : Below(out)) EXPECT_FALSE(HasAttribute(p, "zelt.filling")) << "a mark left on " << p;
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AclOnto, ::testing::ValuesIn(kOnto),
                         [](const ::testing::TestParamInfo<OntoRow>& info) { return std::string(info.param.name); });

// ---- Refused: what the stream has in a folder the run refuses -------------------------------

// The kinds of folder a run refuses.
enum Refusal {
  kThirdUsers,  // another user's than root, the restoring user or its owner in the backup
  kMoved,       // a killed restore's, renamed since to the stream's name of the same length
  kByLink,      // a killed restore's for another place, which a trusted link at a tree's root leads to
  kKept,        // one that -no_overwrite keeps
};

struct RefusedRow {
  const char* name;
  Refusal refusal;
  bool nobody;
};

void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.name; }

const RefusedRow kRefused[] = {
    {"thirduser_root", kThirdUsers, false}, {"thirduser_nobody", kThirdUsers, true},
    {"moved_root", kMoved, false},          {"moved_nobody", kMoved, true},
    {"bylink_root", kByLink, false},        {"bylink_nobody", kByLink, true},
    {"kept_root", kKept, false},            {"kept_nobody", kKept, true},
};

// The names of `dir` with their inodes, one line each ("" when it cannot be
// read).
std::string Listing(const std::string& dir) {
  std::vector<std::string> lines;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      struct stat st {};
      lstat((dir + "/" + e->d_name).c_str(), &st);
      lines.push_back(std::string(e->d_name) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_nlink));
    }
    closedir(d);
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// A tree whose folder dB holds a file f, a link l, a folder sub with x, the
// name h1 of a group whose data comes later with dC/h1c, and h2, which
// carries the data of a group announced earlier at dA/h2a; every object of
// the restoring user's.
class Refused : public Records, public ::testing::WithParamInterface<RefusedRow> {
 protected:
  void SetUp() override {
    const RefusedRow& row = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "the table gives folders to other users";
    BaseSetUp();
    user = row.nobody ? kNobody : 0;
    third = row.nobody ? kCarol : kNobody;
    for (const char* d : {"/dA", "/dB", "/dB/sub", "/dC"}) ASSERT_EQ(mkdir((src + d).c_str(), 0755), 0);
    zt::WriteFile(src + "/dB/f", "f");
    ASSERT_EQ(symlink("f", (src + "/dB/l").c_str()), 0);
    zt::WriteFile(src + "/dB/sub/x", "x");
    zt::WriteFile(src + "/dC/h1c", "the first group");
    ASSERT_EQ(link((src + "/dC/h1c").c_str(), (src + "/dB/h1").c_str()), 0);
    zt::WriteFile(src + "/dB/h2", "the second group");
    ASSERT_EQ(link((src + "/dB/h2").c_str(), (src + "/dA/h2a").c_str()), 0);
    for (const std::string& p : Below(src)) ASSERT_EQ(lchown(p.c_str(), user, user), 0) << p;
    Backup();
  }

  // The target `out` of one run and the folders below it on the way to the
  // tree's folder (out + src, which it holds too), the restoring user's.
  void Target(const std::string& out) {
    std::filesystem::create_directories(out + src);
    for (std::string p = out + src; p.size() >= out.size(); p = p.substr(0, p.rfind('/'))) {
      Folder(p, user);
      if (p.size() == out.size()) break;
    }
  }

  std::vector<std::string> Words(const std::string& out, const std::vector<std::string>& more) const {
    std::vector<std::string> w = {"-input", stream};
    // dB the root of a tree of its own where a link stands at it, or where
    // -no_overwrite keeps it (an existing tree's folder would keep all).
    if (GetParam().refusal == kByLink || GetParam().refusal == kKept)
      w.insert(w.end(), {"-trees", src + "/dA", src + "/dB", src + "/dC", "-into", out});
    else
      w.insert(w.end(), {"-trees", src, "-into", out});
    w.insert(w.end(), more.begin(), more.end());
    return w;
  }

  uid_t user = 0, third = 0;
};

TEST_P(Refused, Row) {
  const RefusedRow& row = GetParam();
  std::vector<std::vector<std::string>> modes;
  if (row.refusal == kThirdUsers) modes = {{}, {"-overwrite"}, {"-merge_new"}};
  if (row.refusal == kMoved || row.refusal == kByLink) modes = {{}, {"-overwrite"}};
  if (row.refusal == kKept) modes = {{"-no_overwrite"}};
  int n = 0;
  for (const std::vector<std::string>& more : modes) {
    SCOPED_TRACE(more.empty() ? std::string("merge") : more[0]);
    const std::string out = tree.root().file("out" + std::to_string(n++)), top = out + src;
    Target(out);
    const std::vector<std::string> words = Words(out, more);
    // The folder refused, at the stream's dB, and what it holds.
    std::string refused = top + "/dB";
    switch (row.refusal) {
      case kThirdUsers:
        Folder(refused, third);
        zt::WriteFile(refused + "/diary", "hers");
        zt::WriteFile(refused + "/h1", "hers at the name of a hard link");
        for (const char* p : {"/diary", "/h1"}) ASSERT_EQ(chown((refused + p).c_str(), third, third), 0);
        break;
      case kMoved: {
        // Killed in dA, which it made and marks; its user renames it to
        // dB, a name of the same length, before the same command.
        zt::ChildResult killed = Fsrs(words, row.nobody, {"ZELT_TEST_CKP_KILL=name:/dA/h2a"});
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
        ASSERT_TRUE(HasAttribute(top + "/dA", "zelt.filling")) << "dA not marked";
        ASSERT_EQ(rename((top + "/dA").c_str(), refused.c_str()), 0);
        break;
      }
      case kByLink: {
        // A restore of dB alone to other, killed in it; a link of the
        // restoring user's at dB, the root of a tree, leads there.
        const std::string other = top + "/other";
        std::vector<std::string> alone = {"-input", stream, "-trees", src + "/dB", "-as", other};
        alone.insert(alone.end(), more.begin(), more.end());
        zt::ChildResult killed = Fsrs(alone, row.nobody, {"ZELT_TEST_CKP_KILL=name:/dB/h1"});
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
        ASSERT_TRUE(HasAttribute(other, "zelt.filling")) << "other not marked";
        ASSERT_EQ(symlink("other", refused.c_str()), 0);
        ASSERT_EQ(lchown(refused.c_str(), user, user), 0);
        refused = other;
        break;
      }
      case kKept:
        Folder(refused, user);
        zt::WriteFile(refused + "/mine", "kept");
        ASSERT_EQ(chown((refused + "/mine").c_str(), user, user), 0);
        break;
    }
    const std::string before = Listing(refused);
    struct stat held {};
    ASSERT_EQ(stat(refused.c_str(), &held), 0);

    zt::ChildResult r = Fsrs(words, row.nobody);
    // Nothing of the stream in it, nothing of it changed.
    EXPECT_EQ(Listing(refused), before) << r.out;
    struct stat after {};
    ASSERT_EQ(stat(refused.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, held.st_uid) << "given away";
    EXPECT_EQ(after.st_mode, held.st_mode) << "its mode changed";
    // The groups at their other names, with their data and no further name.
    for (const char* p : {"/dC/h1c", "/dA/h2a"}) {
      struct stat st {};
      ASSERT_EQ(lstat((top + p).c_str(), &st), 0) << p << "\n" << r.out;
      EXPECT_EQ(zt::ReadFile(top + p), zt::ReadFile(src + p)) << p;
      EXPECT_EQ(st.st_nlink, 1u) << p << " has a name in the refused folder";
    }
    // Named, the folder and each name of a group it holds.
    const std::string dB = top + "/dB";
    if (row.refusal == kKept) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_NE(r.out.find("116:" + dB + "\n"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r.out;
    if (row.refusal == kThirdUsers)
      EXPECT_NE(r.out.find("Not restored: the folder " + dB + " belongs to user " + std::to_string(third)),
                std::string::npos)
          << r.out;
    else
      EXPECT_NE(r.out.find("Not restored: " + dB + " is a folder a stopped restore made"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Not restored: " + dB + "/h1, a hard link of " + top + "/dC/h1c: it lies in " + dB),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Not restored: " + dB + "/h2, a name of a hard-link group: it lies in " + dB),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The restore is not complete: "), std::string::npos) << r.out;
    if (row.refusal == kThirdUsers) continue;
    // The report's advice, followed: the folder it names removed (at dB: a
    // link, then), the same command completes the tree.  A merge keeps the
    // names the first run made as they are: a group's name made now is a
    // file of its own (docs/limits.md); -overwrite makes the groups whole.
    std::filesystem::remove_all(dB);
    zt::ChildResult again = Fsrs(words, row.nobody);
    EXPECT_EQ(again.exitCode, 0) << again.out;
    for (const char* d : {"/dA", "/dB", "/dC"}) {
      if (!more.empty()) {
        EXPECT_EQ(zt::CompareTrees(src, top, d), "") << again.out;
        continue;
      }
      for (const std::string& p : Below(src + d))
        EXPECT_EQ(zt::ReadFile(top + p.substr(src.size())), zt::ReadFile(p)) << p << "\n" << again.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedRow>& info) { return std::string(info.param.name); });

}  // namespace
