// The configuration object in the process (each case in a child process of
// its own): the decision table of confCheckVol, the whole configuration
// backup into a stream file with the stand-in module (platform/rekv), its
// failures, the private temporary directory, the transfer to the session
// manager over a real socket, and the module's messages.  A real mount at
// "/CONFIGURATION" comes from the mount-table seam and the system-call table
// (paths below "/CONFIGURATION" are served from a folder of the test): no
// test creates /CONFIGURATION on the machine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bda/bdatest.h"
#include "bda/configuration.h"
#include "bda/fsbkmain.h"
#include "bda/fsbkpass.h"
#include "bda/tw_unix.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/codes.h"
#include "cmn/os/panpaths.h"
#include "cmn/testing/cmntest.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdarec.h"
#include "dacmn/dacmn.h"
#include "ipc/ipc.h"
#include "manifest.h"
#include "streamread.h"

namespace {

using Words = std::vector<std::string>;

// ---- "/CONFIGURATION" served from a folder -------------------------------------------

CmnSysTable gReal;
std::string gMount;  // the folder that plays "/CONFIGURATION"; "" none

std::string Map(const char* path) {
  if (path != nullptr && !gMount.empty() && strncmp(path, CONF_OBJECT, strlen(CONF_OBJECT)) == 0 &&
      (path[strlen(CONF_OBJECT)] == '\0' || path[strlen(CONF_OBJECT)] == '/'))
    return gMount + (path + strlen(CONF_OBJECT));
  return path != nullptr ? path : "";
}
int MapStat(const char* p, struct stat* st) { return gReal.stat(Map(p).c_str(), st); }
int MapLstat(const char* p, struct stat* st) { return gReal.lstat(Map(p).c_str(), st); }
int MapOpen(const char* p, int flags, mode_t mode) { return gReal.open(Map(p).c_str(), flags, mode); }
ssize_t MapReadlink(const char* p, char* buf, size_t n) { return gReal.readlink(Map(p).c_str(), buf, n); }
int MapUtimensat(int fd, const char* p, const struct timespec t[2], int flags) {
  return gReal.utimensat(fd, Map(p).c_str(), t, flags);
}

// Serves "/CONFIGURATION" from `folder` for the rest of the (child) process.
void ServeConfiguration(const std::string& folder) {
  gReal = cmnSys;
  gMount = folder;
  cmnSys.stat = MapStat;
  cmnSys.lstat = MapLstat;
  cmnSys.open = MapOpen;
  cmnSys.readlink = MapReadlink;
  cmnSys.utimensat = MapUtimensat;
}

void ExitWith(int code) { exit(10 + code); }

// The same text (either may be NULL).
bool Same(const char* a, const char* b) { return std::string(a != nullptr ? a : "") == (b != nullptr ? b : ""); }

// The configuration messages among the reports ("144", "160:/...").
Words ConfReports() {
  Words out;
  for (const bt::Report& r : bt::Reports()) {
    std::string number = r.text.substr(0, r.text.find(':'));
    int n = atoi(number.c_str());
    if ((n >= 144 && n <= 161) || n == 71) out.push_back(r.text.back() == ':' ? number : r.text);
  }
  return out;
}

// The module's lines of the call log, joined by commas ("init" without
// the host name it was given).
std::string Calls(const std::string& log) {
  std::string text = zt::ReadFile(log), out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.rfind("init", 0) == 0) line = "init";
    out += (out.empty() ? "" : ",") + line;
    pos = end + 1;
  }
  return out;
}

// The files of a folder ("" when it is empty or missing).
std::string Listing(const std::string& folder) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out += e.path().filename().string() + " ";
  return out;
}

class Conf : public bt::Fixture {
 protected:
  void SetUp() override {
    bt::Fixture::SetUp();
    for (const char* d : {"lib", "client", "tmp", "cfg", "other"}) mkdir(dir.file(d).c_str(), 0755);
    Install(REKV_PATH);
    zt::WriteFile(dir.file("client/zelt_info"), "component base\ncomponent autokrv 1.0\n");
    Mtab(false);
    out = dir.file("out");
    log = dir.file("calls");
  }

  void Install(const char* library) {
    std::filesystem::copy_file(library, dir.file("lib/librekv.so"), std::filesystem::copy_options::overwrite_existing);
  }
  // The mount table: with `configuration` a real mount at "/CONFIGURATION".
  void Mtab(bool configuration) {
    zt::WriteFile(dir.file("mtab"), std::string("/dev/sda1 / ext4 rw 0 0\n") +
                                        (configuration ? "/dev/sdz1 /CONFIGURATION ext4 rw,relatime 0 0\n" : ""));
  }

  // In the child: the install paths, the module's log, the mount table.
  void Paths() {
    snprintf(cmnPanLib, sizeof cmnPanLib, "%s", dir.file("lib").c_str());
    snprintf(cmnPanConfigClient, sizeof cmnPanConfigClient, "%s", dir.file("client").c_str());
    snprintf(cmnPanTmp, sizeof cmnPanTmp, "%s", dir.file("tmp").c_str());
    setenv("ZELT_REKV_LOG", log.c_str(), 1);
    mtabPath = dir.file("mtab");
    linuxMountTable = mtabPath.c_str();
  }
  void Trees(const Words& trees) {
    for (const std::string& t : trees) ArgvAddCopy(&opt.fsTrees, t.c_str());
  }

  // A whole backup of the volume "/CONFIGURATION" in a child: `setup`, the
  // switch, the volume check (its result must be `volumeOk`), the buffer
  // manager to the file, the start record, the backup pass, the end; then
  // `check`.
  void Backup(const std::function<void()>& setup, int volumeOk, const std::function<void()>& check) {
    zt::ChildRun(
        [&] {
          Paths();
          ASSERT_EQ(IpcInit(0), 0);
          DacmnPtd* d = DacmnGetPtd();
          d->maIpcHandle = -1;
          d->smIpcHandle = -1;
          d->ipcMode = 0;
          opt.volume = strdup(CONF_OBJECT);
          BdaSwitchInit();
          BdaExit = ExitWith;
          if (setup) setup();
        },
        [&] {
          ASSERT_EQ(bdaSwitch.SysCheckVol(opt.volume), volumeOk);
          ASSERT_EQ(BmInit("app", "", "", "", 0, 0, 1.0, -1, nullptr, 7, "", -1, out.c_str(), "", "", nullptr), 1);
          ASSERT_EQ(RmWriteStart(7, 0, 0, 2, 0, 1, 0, 0, 0, "n", "d", "FSBK", "p"), 1);
          FsbkBackupPass(TwTraverse);
          ASSERT_EQ(RmWriteEnd(7, 0, 0, 0, 0), 1);
          ASSERT_EQ(BmFlush(), 1);
          ASSERT_EQ(BmExit(0), 1);
          if (check) check();
          IpcTerminate();
        });
  }

  zt::Manifest Read() {
    zt::StreamFile s = zt::ReadStream(out);
    EXPECT_TRUE(s.ok) << s.error;
    zt::Manifest m = zt::ManifestOf(s);
    EXPECT_TRUE(m.ok) << m.error;
    return m;
  }
  // Name and flags of every object: "/CONFIGURATION/x 8000".
  Words Objects(const zt::Manifest& m) {
    Words names;
    for (const zt::ManifestObject& o : m.objects) {
      char flags[16];
      snprintf(flags, sizeof flags, " %x", o.flags & 0x8000u);
      names.push_back(o.name + flags);
    }
    return names;
  }

  std::string out, log, mtabPath;
};

const Words kRecoveryObjects = {"/CONFIGURATION/SystemRecoveryData 8000",
                                "/CONFIGURATION/SystemRecoveryData/recovery.srd 8000",
                                "/CONFIGURATION/SystemRecoveryData/recovery.p1s 8000",
                                "/CONFIGURATION/SystemRecoveryData/recovery.img 8000"};

// ---- Deciding the state ---------------------------------------------------------

struct DecisionCase {
  const char* name;
  const char* library;  // installed as librekv.so; nullptr: none
  const char* zeltInfo;
  bool mount;           // a real mount at /CONFIGURATION
  bool recoveryDir;     // it holds SystemRecoveryData
  Words trees;
  int result;
  int state;
  bool slot;            // the stat slot became ConfStatObj
  Words reports;
};

TEST_F(Conf, TheDecisionTable) {
  const DecisionCase cases[] = {
      {"no module", nullptr, "autokrv", false, false, {}, 0, 0, false, {"148"}},
      {"no autokrv in zelt_info", REKV_PATH, "component base", false, false, {}, 0, 0, false, {}},
      {"the check set lacks rekv_has_krvi", REKV_NO_KRVI_PATH, "autokrv", false, false, {}, 0, 0, false, {"148"}},
      {"no mount, no trees", REKV_PATH, "autokrv", false, false, {}, 1, 1, true, {}},
      {"no mount, the object and /home",
       REKV_PATH, "autokrv", false, false, {"/CONFIGURATION", "/home"}, 1, 1, true, {"161:/home"}},
      {"no mount, the recovery directory", REKV_PATH, "autokrv", false, false, {CONF_RECOVERY_DIR}, 1, 1, true, {}},
      {"no mount, /home alone", REKV_PATH, "autokrv", false, false, {"/home"}, 1, 0, false, {"161:/home"}},
      {"a mount holding the recovery directory, which the trees name",
       REKV_PATH, "autokrv", true, true, {CONF_RECOVERY_DIR}, 0, 3, true, {"160:" CONF_RECOVERY_DIR}},
      {"a mount holding it, no trees", REKV_PATH, "autokrv", true, true, {}, 0, 3, true, {"160:" CONF_RECOVERY_DIR}},
      {"a mount, no trees", REKV_PATH, "autokrv", true, false, {}, 0, 2, true, {}},
      {"a mount, the object as tree", REKV_PATH, "autokrv", true, false, {"/CONFIGURATION/"}, 0, 2, true, {}},
      {"a mount, the recovery directory alone", REKV_PATH, "autokrv", true, false, {CONF_RECOVERY_DIR}, 0, 1, true,
       {}},
      {"a mount holding it, user trees only", REKV_PATH, "autokrv", true, true, {"/CONFIGURATION/x"}, 0, 0, false,
       {}},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("lib/librekv.so"));
    if (c.library != nullptr) Install(c.library);
    zt::WriteFile(dir.file("client/zelt_info"), std::string(c.zeltInfo) + "\n");
    Mtab(c.mount);
    std::filesystem::remove_all(dir.file("cfg/SystemRecoveryData"));
    if (c.recoveryDir) mkdir(dir.file("cfg/SystemRecoveryData").c_str(), 0755);
    std::filesystem::remove(log);
    zt::ChildRun(
        [&] {
          Paths();
          ServeConfiguration(dir.file("cfg"));
          BdaSwitchInit();
          Trees(c.trees);
        },
        [&] {
          auto former = bdaSwitch.SysStatObj;
          char volume[] = CONF_OBJECT;
          EXPECT_EQ(confCheckVol(volume), c.result);
          EXPECT_EQ(opt.configuration, c.state);
          EXPECT_EQ(bdaSwitch.SysStatObj == ConfStatObj, c.slot);
          if (!c.slot) {
            EXPECT_EQ(bdaSwitch.SysStatObj, former);
          }
          EXPECT_EQ(mntptExists, Same(c.library, REKV_PATH) && Same(c.zeltInfo, "autokrv") && c.mount ? 1 : 0);
          EXPECT_EQ(ConfReports(), c.reports);
        });
    // The module's session is opened only to ask for the image, then closed.
    if (Same(c.library, REKV_PATH) && Same(c.zeltInfo, "autokrv")) {
      EXPECT_EQ(Calls(log), "init,has_krvi,free");
    }
  }
}

// The volume check takes the configuration object as a valid volume and
// switches enhanced incremental off, noting that it was asked for.
TEST_F(Conf, TheVolumeCheckSwitchesEnhancedIncrementalOff) {
  zt::ChildRun(
      [&] {
        Paths();
        BdaSwitchInit();
        opt.enhIncr = 2;
      },
      [&] {
        char volume[] = CONF_OBJECT;
        EXPECT_EQ(LinuxCheckVol(volume), 1);
        EXPECT_EQ(opt.enhIncr, -1);
        EXPECT_EQ(opt.eiRequested, 1);
        EXPECT_EQ(opt.configuration, 1);
      });
}

// ---- The whole configuration backup ------------------------------------------------

// State 1 in console mode: the module's calls in their order, the recovery
// files in the stream under their fake names with flag 0x8000, the host's
// data in recovery.srd, the image of the size asked for; the temporary
// directory is gone.
TEST_F(Conf, TheConfigurationObjectAlone) {
  setenv("ZELT_REKV_IMAGE_SIZE", "70000", 1);
  Backup(nullptr, 1, [&] {
    EXPECT_EQ(ConfReports(), (Words{"144", "156", "158"}));
    // The module's message came as a normal plain text.
    bool message = false;
    for (const bt::Report& r : bt::Reports())
      if (r.text == "\tRecovery set collected by the stand-in module.\n" && r.severity == ERH_SEV_NORMAL) message = true;
    EXPECT_TRUE(message);
  });
  unsetenv("ZELT_REKV_IMAGE_SIZE");
  EXPECT_EQ(Calls(log),
            "init,has_krvi,free,init,collect 1,verify 1,action 10 1,register,collect 4,action 34 4,action 35 4,"
            "action 10 4,action 26 4,discard 4,discard 1,free");
  zt::Manifest m = Read();
  EXPECT_EQ(Objects(m), kRecoveryObjects);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const zt::ManifestObject* srd = m.Find("/CONFIGURATION/SystemRecoveryData/recovery.srd");
  ASSERT_NE(srd, nullptr);
  EXPECT_EQ(srd->Data().rfind(std::string("release ") + u.release + "\n", 0), 0u);
  const zt::ManifestObject* img = m.Find("/CONFIGURATION/SystemRecoveryData/recovery.img");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->size, 70000u);
  EXPECT_EQ(img->Data().size(), 70000u);
  const zt::ManifestObject* fake = m.Find(CONF_RECOVERY_DIR);
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->listing.size(), 3u);
  EXPECT_EQ(Listing(dir.file("tmp")), "");
}

// CONF_LEAVE_FILES keeps the temporary directory config_<pid>.
TEST_F(Conf, LeaveFilesKeepsTheTemporaryDirectory) {
  setenv("CONF_LEAVE_FILES", "1", 1);
  Backup(nullptr, 1, nullptr);
  unsetenv("CONF_LEAVE_FILES");
  std::string left = Listing(dir.file("tmp"));
  ASSERT_EQ(left.rfind("config_", 0), 0u) << left;
  std::string data = dir.file("tmp/" + left.substr(0, left.size() - 1) + "/SystemRecoveryData");
  EXPECT_EQ(Listing(data).size(), std::string("recovery.srd recovery.p1s recovery.img ").size());
  struct stat st;
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A real mount without SystemRecoveryData (state 2): its user data is walked
// as it is, a link in it to / recorded as a link and not followed, without
// flag 0x8000; then the recovery objects.
TEST_F(Conf, StateTwoWalksTheRealMountsUserData) {
  Mtab(true);
  mkdir(dir.file("cfg/data").c_str(), 0755);
  zt::WriteFile(dir.file("cfg/data/file"), "user data\n");
  ASSERT_EQ(symlink("/", dir.file("cfg/root").c_str()), 0);
  Backup([&] { ServeConfiguration(dir.file("cfg")); }, 1, [&] { EXPECT_EQ(opt.configuration, 2); });
  zt::Manifest m = Read();
  Words expected = {"/CONFIGURATION 0", "/CONFIGURATION/data 0", "/CONFIGURATION/data/file 0",
                    "/CONFIGURATION/root 0"};
  expected.insert(expected.end(), kRecoveryObjects.begin(), kRecoveryObjects.end());
  EXPECT_EQ(Objects(m), expected);
  const zt::ManifestObject* link = m.Find("/CONFIGURATION/root");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->type, 6u);
  EXPECT_EQ(link->linkTarget, std::string("/\0", 2));
}

// A real mount holding SystemRecoveryData (state 3): 160, the recovery
// objects (without flag 0x8000 in this state), then the mount's user data
// without its own SystemRecoveryData.
TEST_F(Conf, StateThreeExcludesTheMountsRecoveryDirectory) {
  Mtab(true);
  mkdir(dir.file("cfg/SystemRecoveryData").c_str(), 0755);
  zt::WriteFile(dir.file("cfg/SystemRecoveryData/old"), "old set\n");
  zt::WriteFile(dir.file("cfg/file"), "user data\n");
  Backup([&] { ServeConfiguration(dir.file("cfg")); }, 1, [&] {
    EXPECT_EQ(ConfReports(), (Words{"160:" CONF_RECOVERY_DIR, "144", "156", "158"}));
    EXPECT_EQ(opt.configuration, 0);
  });
  zt::Manifest m = Read();
  EXPECT_EQ(Objects(m), (Words{"/CONFIGURATION/SystemRecoveryData 0",
                               "/CONFIGURATION/SystemRecoveryData/recovery.srd 0",
                               "/CONFIGURATION/SystemRecoveryData/recovery.p1s 0",
                               "/CONFIGURATION/SystemRecoveryData/recovery.img 0", "/CONFIGURATION 0",
                               "/CONFIGURATION/file 0"}));
}

// Preview: the catalogue pass assembles and counts the recovery objects;
// nothing is sent.  Outside preview the catalogue pass skips.
TEST_F(Conf, PreviewAssemblesAndCountsInTheCataloguePass) {
  for (int preview : {1, 0}) {
    SCOPED_TRACE(preview);
    std::filesystem::remove(log);
    zt::ChildRun(
        [&] {
          Paths();
          BdaSwitchInit();
          opt.volume = strdup(CONF_OBJECT);
          opt.preview = preview;
        },
        [&] {
          char volume[] = CONF_OBJECT;
          ASSERT_EQ(LinuxCheckVol(volume), 1);
          TwProcSwitch = TwBuildCatalog;
          opt.catalogPass = 1;
          FsbkWalkTrees(TwTraverse);
          EXPECT_EQ(prof.objCount, preview ? 4 : 0);
          EXPECT_EQ(ConfReports(), preview ? (Words{"144", "156", "158"}) : Words{});
          EXPECT_EQ(bdaSwitch.SysStatObj == ConfStatObj, preview == 0);
        });
    EXPECT_EQ(Calls(log).find("collect 1") != std::string::npos, preview == 1);
    EXPECT_EQ(Listing(dir.file("tmp")), "");
  }
}

// ---- Failures -----------------------------------------------------------------------

struct FailureCase {
  const char* name;
  Words env;
  const char* library;
  Words reports;
  const char* calls;  // the backup set's calls after init ("" none)
  Words objects;      // the recovery objects written
};

// Each failure is reported, the temporary directory is removed and the agent
// goes on to the end record.
TEST_F(Conf, InjectedFailures) {
  const Words none;
  const FailureCase cases[] = {
      {"no room for the extended data", {"ZELT_REKV_FAIL=collect 4=-15"}, REKV_PATH, {"144", "156", "159"},
       "collect 1,verify 1,action 10 1,register,collect 4,discard 4,discard 1,free", none},
      {"another collect failure", {"ZELT_REKV_FAIL=collect 4=-7"}, REKV_PATH, {"144", "156", "145"},
       "collect 1,verify 1,action 10 1,register,collect 4,discard 4,discard 1,free", none},
      {"a critical status", {"ZELT_REKV_STATUS=-300"}, REKV_PATH, {"144", "156", "145"},
       "collect 1,verify 1,action 10 1,register,collect 4,action 34 4,discard 4,discard 1,free", none},
      {"a status with warnings", {"ZELT_REKV_STATUS=-301"}, REKV_PATH, {"144", "156", "157", "158"},
       "collect 1,verify 1,action 10 1,register,collect 4,action 34 4,action 35 4,action 10 4,action 26 4,discard 4,"
       "discard 1,free",
       kRecoveryObjects},
      {"the set cannot be signed", {"ZELT_REKV_FAIL=action 35 4=-5"}, REKV_PATH, {"144", "156"},
       "collect 1,verify 1,action 10 1,register,collect 4,action 34 4,action 35 4,discard 4,discard 1,free", none},
      {"the extended data cannot be written", {"ZELT_REKV_FAIL=action 10 4=-5"}, REKV_PATH, {"144", "156", "145"},
       "collect 1,verify 1,action 10 1,register,collect 4,action 34 4,action 35 4,action 10 4,discard 4,discard 1,free",
       none},
      {"the image cannot be detached", {"ZELT_REKV_FAIL=action 26 4=-5"}, REKV_PATH, {"144", "156", "158"},
       "collect 1,verify 1,action 10 1,register,collect 4,action 34 4,action 35 4,action 10 4,action 26 4,discard 4,"
       "discard 1,free",
       none},
      {"the system data cannot be verified", {"ZELT_REKV_FAIL=verify 1=-5"}, REKV_PATH, {"147"},
       "collect 1,verify 1,discard 4,discard 1,free", none},
      {"no session", {"ZELT_REKV_FAIL=init#2=-5"}, REKV_PATH, {"147"}, "", none},
      {"the backup set lacks a symbol", {}, REKV_NO_COLLECT_PATH, {"148"}, "", none},
      {"no recovery.p1s", {"ZELT_REKV_NO_P1S=1"}, REKV_PATH, {"144", "156", "158", "151"},
       "collect 1,verify 1,action 10 1,register,collect 4,action 34 4,action 35 4,action 10 4,action 26 4,discard 4,"
       "discard 1,free",
       {kRecoveryObjects[0], kRecoveryObjects[1], kRecoveryObjects[3]}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.library);
    std::filesystem::remove(log);
    Backup(
        [&] {
          for (const std::string& e : c.env) putenv(strdup(e.c_str()));
        },
        1, [&] { EXPECT_EQ(ConfReports(), c.reports); });
    // The check set's session, then the backup set's.
    std::string expected = std::string("init,has_krvi,free") +
                           (Same(c.library, REKV_NO_COLLECT_PATH) ? "" : ",init") +
                           (std::string(c.calls).empty() ? "" : ",") + c.calls;
    EXPECT_EQ(Calls(log), expected);
    zt::Manifest m = Read();
    EXPECT_EQ(Objects(m), c.objects);
    EXPECT_EQ(Listing(dir.file("tmp")), "");
  }
}

// ---- The private temporary directory -------------------------------------------------

// config_<pid> made beforehand by another user, group-writable, or a
// symbolic link in its place: refused, nothing is collected, and what was
// there is left as it was.
TEST_F(Conf, AForeignTemporaryDirectoryIsRefused) {
  zt::WriteFile(dir.file("other/keep"), "theirs\n");
  for (const char* kind : {"another owner", "group-writable", "a link"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(log);
    std::string made;
    Backup(
        [&] {
          made = std::string(cmnPanTmp) + "/config_" + std::to_string(getpid());
          if (std::string(kind) == "a link") {
            ASSERT_EQ(symlink(dir.file("other").c_str(), made.c_str()), 0);
          } else {
            ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
            zt::WriteFile(made + "/keep", "planted\n");
            if (std::string(kind) == "group-writable") {
              ASSERT_EQ(chmod(made.c_str(), 0770), 0);
            }
            if (std::string(kind) == "another owner") {
              if (geteuid() == 0) {
                ASSERT_EQ(chown(made.c_str(), 65534, 65534), 0);
              } else {
                // Not root: the owner is shown differently through the seam.
                static std::string foreign;
                foreign = made;
                gReal = cmnSys;
                cmnSys.lstat = [](const char* p, struct stat* st) {
                  int rc = gReal.lstat(p, st);
                  if (rc == 0 && foreign == p) st->st_uid = geteuid() + 1;
                  return rc;
                };
              }
            }
          }
        },
        1,
        [&] {
          EXPECT_EQ(ConfReports(), Words{});
          struct stat st;
          ASSERT_EQ(lstat(made.c_str(), &st), 0);
          if (std::string(kind) == "a link") {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
          } else {
            EXPECT_EQ(zt::ReadFile(made + "/keep"), "planted\n");
            EXPECT_EQ(Listing(made), "keep ");
          }
        });
    EXPECT_EQ(Calls(log).find("collect"), std::string::npos);
    EXPECT_EQ(Objects(Read()), Words{});
    EXPECT_EQ(zt::ReadFile(dir.file("other/keep")), "theirs\n");
    EXPECT_EQ(Listing(dir.file("other")), "keep ");
    std::filesystem::remove_all(dir.file("tmp"));
    mkdir(dir.file("tmp").c_str(), 0755);
  }
}

// A private config_<pid> of this user is used; a link inside it is removed
// with the directory, its target kept.
TEST_F(Conf, TheRemovalFollowsNoLink) {
  zt::WriteFile(dir.file("other/keep"), "theirs\n");
  Backup(
      [&] {
        std::string made = std::string(cmnPanTmp) + "/config_" + std::to_string(getpid());
        ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
        ASSERT_EQ(symlink(dir.file("other").c_str(), (made + "/link").c_str()), 0);
      },
      1, [&] { EXPECT_EQ(ConfReports(), (Words{"144", "156", "158"})); });
  EXPECT_EQ(Objects(Read()), kRecoveryObjects);
  EXPECT_EQ(Listing(dir.file("tmp")), "");
  EXPECT_EQ(zt::ReadFile(dir.file("other/keep")), "theirs\n");
}

// ---- Transfer -----------------------------------------------------------------------

// One frame read by the session manager's side: the header's fields or a
// piece's length.
struct Frame {
  Words fields;   // a header: "191", type, piece size, size
  size_t bytes;   // the body's length
  std::string body;
};

// Reads frames from `fd` until the end.
std::vector<Frame> ReadFrames(int fd) {
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  std::vector<Frame> frames;
  size_t pos = 0;
  while (pos + 4 <= all.size()) {
    size_t len = (static_cast<unsigned char>(all[pos]) << 24) | (static_cast<unsigned char>(all[pos + 1]) << 16) |
                 (static_cast<unsigned char>(all[pos + 2]) << 8) | static_cast<unsigned char>(all[pos + 3]);
    Frame f;
    f.body = all.substr(pos + 4, len);
    f.bytes = f.body.size();
    pos += 4 + len;
    frames.push_back(f);
  }
  return frames;
}

// The fields of a string message's body.
Words FieldsOf(const std::string& body) {
  Words fields;
  size_t pos = 0;
  while (pos < body.size() && body[pos] != '\0') {
    size_t end = body.find('\0', pos);
    if (end == std::string::npos) end = body.size();
    fields.push_back(body.substr(pos, end - pos));
    pos = end + 1;
    if (pos < body.size() && body[pos] == ' ') pos++;
  }
  return fields;
}

// Runs ConfTransferFile(`path`, 48) in a child whose session-manager
// connection is a socket pair; the frames the other end received.
std::vector<Frame> Transfer(const std::string& path, int* result, const std::function<void()>& seam = nullptr) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::vector<Frame> frames;
  std::thread reader([&] { frames = ReadFrames(sv[1]); });
  zt::TracedResult r = zt::ChildChecks([&] {
    close(sv[1]);
    ASSERT_EQ(IpcInit(0), 0);
    *DaConIpcHandlePtr() = IpcAttachConnectionBase(sv[0], sv[0]);
    if (seam) seam();
    int rc = ConfTransferFile(path.c_str(), CONF_TYPE_P1S);
    ErhPtd* e = ErhGetErrorPtr();
    printf("result %d code %d\n", rc, e->code);
    fflush(stdout);
  });
  close(sv[0]);
  reader.join();
  close(sv[1]);
  *result = -99;
  int code = 0;
  sscanf(r.out.c_str(), "result %d code %d", result, &code);
  if (*result == -1) *result = -1000 - code;  // -1 with the code marked
  return frames;
}

TEST_F(Conf, FilesAreSentAsAHeaderAndPieces) {
  struct SizeCase {
    size_t size;
    std::vector<size_t> pieces;
  };
  const SizeCase cases[] = {{0, {}}, {1, {1}}, {65536, {65536}}, {65537, {65536, 1}}, {131072, {65536, 65536}}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, '\0');
    for (size_t i = 0; i < c.size; i++) data[i] = static_cast<char>(i * 7 + i / 65536);
    zt::WriteFile(dir.file("f"), data);
    int result = 0;
    std::vector<Frame> frames = Transfer(dir.file("f"), &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(frames.size(), c.pieces.size() + 1);
    EXPECT_EQ(FieldsOf(frames[0].body), (Words{"191", "48", "65536", std::to_string(c.size)}));
    std::string joined;
    for (size_t i = 0; i < c.pieces.size(); i++) {
      EXPECT_EQ(frames[i + 1].bytes, c.pieces[i]);
      joined += frames[i + 1].body;
    }
    EXPECT_EQ(joined, data);
  }
}

// A file of 2^31 bytes cannot be announced in the header's 32 bits: -1,
// error 1007, nothing sent.  2^31 - 1 bytes are announced.
TEST_F(Conf, AFileTooLargeForTheHeaderIsNotSent) {
  int fd = open(dir.file("big").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1LL << 31), 0);
  close(fd);
  int result = 0;
  EXPECT_EQ(Transfer(dir.file("big"), &result).size(), 0u);
  EXPECT_EQ(result, -1000 - ERH_INTERNAL);

  // The largest size that fits: shown so through fstat, the header goes out
  // with it (the pieces then fail on the real, small file).
  zt::WriteFile(dir.file("small"), "x");
  std::vector<Frame> frames = Transfer(dir.file("small"), &result, [] {
    gReal = cmnSys;
    cmnSys.fstat = [](int f, struct stat* st) {
      int rc = gReal.fstat(f, st);
      st->st_size = INT32_MAX;
      return rc;
    };
  });
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(FieldsOf(frames[0].body), (Words{"191", "48", "65536", "2147483647"}));
  EXPECT_EQ(result <= -1000 ? -1 : result, -1);
}

TEST_F(Conf, AMissingFileIsNotSent) {
  int result = 0;
  EXPECT_EQ(Transfer(dir.file("none"), &result).size(), 0u);
  EXPECT_LE(result, -1);
}

// ---- The module's messages -----------------------------------------------------------

TEST_F(Conf, TheModulesMessagesAreCutAndTerminated) {
  std::wstring longText(3000, L'k');
  // The buffer's last byte is the terminator, whatever was there.
  std::string buffer(CONF_MESSAGE_MAX + 1, 'X');
  EXPECT_EQ(std::string(ConfMessageText(longText.c_str(), buffer.data())), std::string(2047, 'k'));
  KRVCallback(longText.c_str());
  KRVCallback(L"short");
  KRVCallback(nullptr);
  ASSERT_EQ(bt::Reports().size(), 3u);
  EXPECT_EQ(bt::Reports()[0].text, "\t" + std::string(2047, 'k') + "\n");
  EXPECT_EQ(bt::Reports()[0].severity, ERH_SEV_NORMAL);
  EXPECT_EQ(bt::Reports()[1].text, "\tshort\n");
  EXPECT_EQ(bt::Reports()[2].text, "\tMessage unknown/invalid.\n");

  // The module's own text of 3000 characters arrives the same way.
  setenv("ZELT_REKV_MESSAGE_CHARS", "3000", 1);
  Backup(nullptr, 1, [&] {
    bool found = false;
    for (const bt::Report& r : bt::Reports())
      if (r.function == "KRVCallback") found = r.text.size() == 2049 && r.text.back() == '\n';
    EXPECT_TRUE(found);
  });
  unsetenv("ZELT_REKV_MESSAGE_CHARS");
}

}  // namespace
