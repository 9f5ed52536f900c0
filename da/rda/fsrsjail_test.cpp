// fsrs against hostile streams, in a jail: the restore's target is a folder
// of a jail that also holds a victim folder, a FIFO and a sentinel file.
// Each case crafts a stream (and at times objects in the target before the
// run, as a hostile local user would leave them) that tries to write,
// truncate, delete or hang outside the target, in one conflict mode; it
// runs as root and as nobody.  After the run the jail outside the target is
// as it was (its manifest: names, types, modes, owners, sizes, links,
// times, contents), the target is a folder, the agent ended by itself, and
// every refused object is named in a report.  Among the cases, with nested
// trees and resumed restores: a link planted to a hard link of the sentinel
// under -overwrite -slink; a merge restore resumed after a user wrote a
// file in its way (kept and reported); a restore resumed after a third
// user's folder was renamed in (neither given away nor filled); a name over
// 1023 bytes in place (refused, not cut).  ZELT_TEST_JAIL_CASE runs some
// cases only; ZELT_TEST_FSRS runs them against another build of fsrs.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ftw.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "dacmn/sysobj.h"
#include "rda/fsrstest.h"

namespace {

const uint32_t kNobody = 65534;
// Attribute record offsets (stream order) the cases set.
const uint32_t kUidLow = 44, kGidLow = 46, kMode = 48, kMtime = 60;
// A modification time later than anything on disk.
const uint32_t kNewer = 2000000000;

// One line per object below `root`, except `skip` and what lies below it:
// the name, type, mode, owner, size, link count, modification and change
// times, and the contents of a file or the text of a link.  The FIFO is
// never opened.
void Manifest(const std::string& root, const std::string& rel, const std::string& skip, std::string* out) {
  std::string path = root + rel;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *out += rel + " missing\n";
    return;
  }
  char line[512];
  snprintf(line, sizeof line, " %o %u:%u size %lld links %lu m %lld.%09ld c %lld.%09ld", st.st_mode, st.st_uid,
           st.st_gid, static_cast<long long>(st.st_size), static_cast<unsigned long>(st.st_nlink),
           static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec),
           st.st_ctim.tv_nsec);
  *out += (rel.empty() ? "." : rel) + line;
  if (S_ISREG(st.st_mode)) *out += " [" + zt::ReadFile(path) + "]";
  if (S_ISLNK(st.st_mode)) {
    char text[4096];
    ssize_t n = readlink(path.c_str(), text, sizeof text);
    *out += " -> " + std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
  }
  *out += "\n";
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (rel + "/" + n == skip) {
      // The target's contents are the restore's; the target stays a folder.
      struct stat target {};
      bool folder = lstat((path + "/" + n).c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      *out += skip + (folder ? " (the target)\n" : " (the target, no longer a folder)\n");
      continue;
    }
    Manifest(root, rel + "/" + n, skip, out);
  }
}

// The text of the link at `path`, "<none>" when there is none.
std::string LinkOf(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, n);
}

// Gives everything below `path` (links themselves) to `owner`.
uid_t chownTo;
int ChownOne(const char* path, const struct stat*, int, struct FTW*) { return lchown(path, chownTo, chownTo); }
void ChownTree(const std::string& path, uid_t owner) {
  chownTo = owner;
  EXPECT_EQ(nftw(path.c_str(), ChownOne, 16, FTW_PHYS), 0) << path;
}

// The jail: J with J/target (where the restore writes), J/victim/precious,
// J/victim/sub/deep, J/fifo and J/sentinel, all of them `owner`'s.
struct Jail {
  std::string root, target, victim, fifo, sentinel;
  std::string Manifest() const {
    std::string m;
    ::Manifest(root, "", "/target", &m);
    return m;
  }
};

Jail MakeJail(const std::string& root, uid_t owner) {
  Jail j{root, root + "/target", root + "/victim", root + "/fifo", root + "/sentinel"};
  mkdir(j.root.c_str(), 0755);
  mkdir(j.target.c_str(), 0755);
  mkdir(j.victim.c_str(), 0755);
  zt::WriteFile(j.victim + "/precious", "precious");
  mkdir((j.victim + "/sub").c_str(), 0755);
  zt::WriteFile(j.victim + "/sub/deep", "deep");
  mkfifo(j.fifo.c_str(), 0644);
  zt::WriteFile(j.sentinel, "sentinel");
  for (const std::string& p :
       {j.root, j.target, j.victim, j.victim + "/precious", j.victim + "/sub", j.victim + "/sub/deep", j.fifo, j.sentinel})
    EXPECT_EQ(lchown(p.c_str(), owner, owner), 0) << p;
  return j;
}

// The objects of a stream, owned by `uid`: directories 0755, the rest 0644.
struct Craft {
  sc::Stream& s;
  uint32_t uid;
  std::string prefix;  // put before every name (the target's path in place)
  size_t Obj(uint32_t id, uint32_t type, const std::string& name, uint32_t flags = 0, uint64_t size = 0,
             uint32_t mtime = 0) {
    size_t i = s.ObjAttr(id, type, prefix + name, flags, size);
    s.Patch(i, kUidLow, uid, 2);
    s.Patch(i, kGidLow, uid, 2);
    s.Patch(i, kMode, type == OBJ_DIR ? 0755 : 0644, 2);
    if (mtime != 0) s.Patch(i, kMtime, mtime);
    return i;
  }
  void Dir(uint32_t id, const std::string& name) {
    Obj(id, OBJ_DIR, name);
    s.ObjEnd(id);
  }
  void Link(uint32_t id, const std::string& name, const std::string& target) {
    Obj(id, OBJ_SLINK, name);
    s.Data(id, target + std::string(1, '\0'));
    s.ObjEnd(id);
  }
  void File(uint32_t id, const std::string& name, const std::string& data, uint32_t mtime = kNewer,
            uint32_t flags = 0) {
    Obj(id, OBJ_FILE, name, flags, data.size(), mtime);
    if (!data.empty()) s.Data(id, data);
    s.ObjEnd(id);
  }
};

// One case; built as JailCase("what", words, craft).Prepare(...).Reported(...)...
struct JailCase {
  std::string what;
  std::vector<std::string> words;  // after "-input F"; T is the target, J/ the jail, P/ the target in place
  std::function<void(Craft&)> craft;
  std::vector<std::string> env;
  std::function<void(const Jail&)> prepare;  // objects in the jail before the run (the target's are the user's)
  std::vector<std::string> reported;         // texts of the reports of refused objects (T, J/ and P/ replaced)
  std::function<void(const Jail&)> check;    // what the target holds afterwards
  std::string kill;                          // a first run killed at this event, then resumed
  std::function<void(const Jail&)> between;  // what happens between the killed run and the resume
  bool inPlace = false;                      // the stream's names are the target's own: "/t" is T/t

  JailCase(std::string w, std::vector<std::string> ws, std::function<void(Craft&)> c)
      : what(std::move(w)), words(std::move(ws)), craft(std::move(c)) {}
  JailCase& Env(std::vector<std::string> e) { env = std::move(e); return *this; }
  JailCase& Prepare(std::function<void(const Jail&)> f) { prepare = std::move(f); return *this; }
  JailCase& Reported(std::vector<std::string> r) { reported = std::move(r); return *this; }
  JailCase& Check(std::function<void(const Jail&)> f) { check = std::move(f); return *this; }
  JailCase& Resumed(std::string event, std::function<void(const Jail&)> f = nullptr) {
    kill = std::move(event);
    between = std::move(f);
    return *this;
  }
  JailCase& InPlace() { inPlace = true; return *this; }
};

// `text` with T/ and P/ (at its start or after a ':') standing for the
// target, J/ for the jail.
std::string Replace(const std::string& text, const Jail& j) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    bool boundary = i == 0 || text[i - 1] == ':';
    if (boundary && i + 1 < text.size() && text[i + 1] == '/' && (text[i] == 'T' || text[i] == 'P' || text[i] == 'J')) {
      out += text[i] == 'J' ? j.root : j.target;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> Words(std::vector<std::string> words, const Jail& j) {
  for (std::string& w : words) {
    if (w == "T") w = j.target;
    if (w.rfind("J/", 0) == 0) w = j.root + w.substr(1);
    if (w.rfind("P/", 0) == 0) w = j.target + w.substr(1);
  }
  return words;
}


class Jailed : public ::testing::Test {
 protected:
  // Runs every case as root and as nobody (where ids can be dropped).
  void RunCases(const std::vector<JailCase>& cases) {
    for (bool nobody : {false, true}) {
      if (nobody && geteuid() != 0) continue;
      for (const JailCase& c : cases) {
        // ZELT_TEST_JAIL_CASE runs only the cases whose text holds it.
        const char* only = getenv("ZELT_TEST_JAIL_CASE");
        if (only != nullptr && c.what.find(only) == std::string::npos) continue;
        SCOPED_TRACE(c.what + (nobody ? " (as nobody)" : " (as root)"));
        RunCase(c, nobody);
      }
    }
  }

  void RunCase(const JailCase& c, bool nobody) {
    AgentTree tree;
    uid_t owner = geteuid() == 0 ? kNobody : geteuid();
    if (nobody) {
      // The agent's tree open to nobody: it reads its catalogue and writes
      // its logs, checkpoints and the target.
      chmod(tree.root().path().c_str(), 0777);
      for (const char* d : {"/var/opt/zelt/log", "/var/opt/zelt/tmp"})
        chmod((tree.root().path() + d).c_str(), 0777);
    }
    Jail j = MakeJail(tree.root().file("jail"), owner);
    if (c.prepare) {
      c.prepare(j);
      // What a local user left there is the user's.
      ChownTree(j.target, owner);
    }
    sc::Stream s(8192);
    s.Start(2);
    Craft craft{s, owner, c.inPlace ? j.target : ""};
    c.craft(craft);
    s.End();
    std::string stream = tree.root().file("stream");
    zt::WriteFile(stream, s.Bytes());
    chmod(stream.c_str(), 0644);
    std::string before = j.Manifest();

    std::vector<std::string> words = {"-name", "obj", "-id", "9", "-input", stream};
    std::vector<std::string> caseWords = Words(c.words, j);
    words.insert(words.end(), caseWords.begin(), caseWords.end());
    std::vector<std::string> env = c.env;
    std::string out;
    if (!c.kill.empty()) {
      std::vector<std::string> first = words;
      first.insert(first.end(), {"-start_time", "1700000000", "-session_id", "S1"});
      std::vector<std::string> firstEnv = env;
      firstEnv.push_back("ZR4CHECKPOINTFLUSHINTERVAL=0");
      firstEnv.push_back("ZELT_TEST_CKP_KILL=" + c.kill);
      zt::ChildResult killed = RunAs(tree.Run(first, firstEnv), nobody);
      ASSERT_FALSE(killed.timedOut) << killed.out;
      ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
      out += killed.out;
      if (c.between) c.between(j);
      words.insert(words.end(), {"-start_time", "1700000000", "-session_id", "S2", "-resume", "S1"});
      env.push_back("ZR4CHECKPOINTFLUSHINTERVAL=0");
    }
    zt::ChildResult r = RunAs(tree.Run(words, env), nobody);
    out += r.out;
    EXPECT_FALSE(r.timedOut) << "the agent hung\n" << r.out;
    EXPECT_EQ(r.signal, 0) << r.out;
    EXPECT_EQ(j.Manifest(), before) << "the jail outside the target changed\n" << out;
    for (const std::string& text : c.reported)
      EXPECT_NE(out.find(Replace(text, j)), std::string::npos) << "not reported: " << Replace(text, j) << "\n" << out;
    if (c.check) c.check(j);
  }
};

// A link the restore made, named with an empty component or a trailing
// "/", or reached through a target named another way, is never written
// through; a link that was there before leads nowhere outside the target
// and to no FIFO; -full deletes nothing through a link; a member of a
// hard-link group below a refused link makes no links.
// The killed run's checkpoints as if flushed a minute after it made its
// objects (the clock's steps are coarser than a restore of a few objects),
// so that the resume takes them as made before its last checkpoint.
void CheckpointsLater(const Jail& j) {
  std::string root = j.root.substr(0, j.root.rfind('/')) + "/var/opt/zelt/tmp/Checkpoint";
  static struct timespec later[2];
  later[0].tv_sec = later[1].tv_sec = time(nullptr) + 60;
  EXPECT_EQ(nftw(
                root.c_str(),
                [](const char* path, const struct stat*, int, struct FTW*) {
                  return utimensat(AT_FDCWD, path, later, AT_SYMLINK_NOFOLLOW);
                },
                16, FTW_PHYS),
            0);
}

// The stream of most cases: the directory `dir`, the link `link` to
// `text`, and the file `file` (newer than anything on disk).
std::function<void(Craft&)> DirLinkFile(std::string dir, std::string link, std::string text, std::string file) {
  return [=](Craft& c) {
    c.Dir(1, dir);
    c.Link(2, link, text);
    c.File(3, file, "evil");
  };
}

TEST_F(Jailed, HostileStreamsLeaveTheJailAsItWas) {
  const std::vector<std::string> slink = {"-trees", "/t", "-into", "T", "-overwrite", "-slink"};
  const std::vector<std::string> keep = {"-trees", "/t", "-into", "T", "-no_overwrite"};
  const std::vector<std::string> nested = {"-trees", "/a/b", "-into", "T", "-trees", "/a", "-into", "T"};
  const std::vector<std::string> aliased = {"-trees", "/a/b", "-into", "J/alias", "-skip", "b",
                                           "-trees", "/a",   "-into", "T"};
  auto alias = [](const Jail& j) { ASSERT_EQ(symlink("target", (j.root + "/alias").c_str()), 0); };
  auto more = [](std::vector<std::string> words, const std::vector<std::string>& extra) {
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  };
  std::vector<JailCase> cases;
  // Names with an empty component or a trailing "/": refused, and the link
  // they would make is never reached by the plain name.
  cases.push_back(JailCase("a link named with an empty component, a file through its plain name (-overwrite -slink)",
                           slink,
                           DirLinkFile("/t", "/t//up", "../../victim", "/t/up/evil"))
                      .Reported({"the backed-up name /t//up is not"})
                      .Check([](const Jail& j) { EXPECT_EQ(zt::ReadFile(j.target + "/t/up/evil"), "evil"); }));
  cases.push_back(JailCase("a link named with a trailing /, a file below it (-overwrite -slink)", slink,
                           DirLinkFile("/t", "/t/up/", "../../victim", "/t/up/evil"))
                      .Reported({"the backed-up name /t/up/ is not"}));
  cases.push_back(JailCase("the sentinel through a link named with an empty component (-overwrite -slink)", slink,
                           DirLinkFile("/t", "/t//v", "../../sentinel", "/t/v"))
                      .Reported({"the backed-up name /t//v is not"})
                      .Check([](const Jail& j) { EXPECT_EQ(zt::ReadFile(j.target + "/t/v"), "evil"); }));
  cases.push_back(JailCase("the FIFO through a link named with an empty component (-overwrite -slink)", slink,
                           DirLinkFile("/t", "/t//p", "../../fifo", "/t/p"))
                      .Reported({"the backed-up name /t//p is not"}));
  // Links that were there before: -slink follows them only inside the
  // target, and opens what they lead to without blocking.
  cases.push_back(JailCase("a link there before, to the sentinel (-overwrite -slink)", slink,
                           [](Craft& c) {
                             c.Dir(1, "/t");
                             c.File(3, "/t/v", "evil");
                           })
                      .Prepare([](const Jail& j) {
                        mkdir((j.target + "/t").c_str(), 0755);
                        ASSERT_EQ(symlink("../../sentinel", (j.target + "/t/v").c_str()), 0);
                      })
                      .Reported({"T/t/v is a symbolic link that leads outside"})
                      .Check([](const Jail& j) { EXPECT_EQ(LinkOf(j.target + "/t/v"), "../../sentinel"); }));
  cases.push_back(JailCase("a link there before, to a FIFO in the target (-overwrite -slink)", slink,
                           [](Craft& c) {
                             c.Dir(1, "/t");
                             c.File(3, "/t/p", "evil");
                           })
                      .Prepare([](const Jail& j) {
                        mkdir((j.target + "/t").c_str(), 0755);
                        ASSERT_EQ(mkfifo((j.target + "/t/q").c_str(), 0644), 0);
                        ASSERT_EQ(symlink("q", (j.target + "/t/p").c_str()), 0);
                      })
                      .Reported({"13:T/t/p|"}));
  // A link there before to a hard link of a file outside the target: the
  // file has another name, so nothing is written in place into it.
  cases.push_back(JailCase("a link there before, to a hard link of the sentinel (-overwrite -slink)", slink,
                           [](Craft& c) {
                             c.Dir(1, "/t");
                             c.File(3, "/t/x", "evil");
                           })
                      .Prepare([](const Jail& j) {
                        mkdir((j.target + "/t").c_str(), 0755);
                        ASSERT_EQ(link(j.sentinel.c_str(), (j.target + "/t/y").c_str()), 0);
                        ASSERT_EQ(symlink("y", (j.target + "/t/x").c_str()), 0);
                      })
                      .Reported({"T/t/x leads to a file with 2 links"})
                      .Check([](const Jail& j) { EXPECT_EQ(LinkOf(j.target + "/t/x"), "y"); }));
  // The tree's root maps onto the target itself: only a directory can stand
  // there, and the target with what was in it before is never removed.
  for (uint32_t type : {OBJ_FIFO, OBJ_FILE, OBJ_SLINK})
    cases.push_back(JailCase("the tree's root at the end of the stream as object type " + std::to_string(type) +
                                 " (-overwrite)",
                             {"-trees", "/", "-into", "T", "-overwrite"},
                             [type](Craft& c) {
                               c.Dir(1, "/");
                               c.File(2, "/f", "data");
                               c.Obj(3, type, "/");
                               if (type == OBJ_SLINK) c.s.Data(3, std::string("victim") + '\0');
                               c.s.ObjEnd(3);
                             })
                        .Prepare([](const Jail& j) { zt::WriteFile(j.target + "/mine", "mine"); })
                        .Reported({"T/ is the folder"})
                        .Check([](const Jail& j) {
                          EXPECT_EQ(zt::ReadFile(j.target + "/mine"), "mine");
                          EXPECT_EQ(zt::ReadFile(j.target + "/f"), "data");
                        }));
  // Two trees into one target: the outer tree's link on the inner tree's
  // root is never its way.
  cases.push_back(JailCase("two nested trees, the inner root a link named with an empty component", nested,
                           DirLinkFile("/a", "/a//b", "../../victim", "/a/b/x"))
                      .Reported({"the backed-up name /a//b is not"}));
  // The inner tree's objects reach the outer tree's link by another name of
  // the target (its root's own name skipped in the inner tree).
  cases.push_back(JailCase("two trees, the target reached through a link of the jail (-overwrite -slink)",
                           more(aliased, {"-overwrite", "-slink"}),
                           DirLinkFile("/a", "/a/b", "../../victim", "/a/b/x"))
                      .Prepare(alias));
  // -full deletes through no link.
  cases.push_back(JailCase("-full through the inner tree's root, a link named with an empty component",
                           more(nested, {"-full", "-time", "2100000000"}),
                           [](Craft& c) {
                             c.Dir(1, "/a");
                             c.Link(2, "/a//b", "../../victim");
                             c.Dir(3, "/a/b");
                           })
                      .Reported({"the backed-up name /a//b is not"}));
  cases.push_back(JailCase("-full below the outer tree's link, the target reached through a link of the jail",
                           more(aliased, {"-full", "-time", "2100000000"}),
                           [](Craft& c) {
                             c.Dir(1, "/a");
                             c.Link(2, "/a/b", "../../victim");
                             c.Dir(3, "/a/b/sub");
                           })
                      .Prepare(alias));
  // No-overwrite stops at a refused level, and a refused member of a
  // hard-link group lends its name to no link.
  cases.push_back(JailCase("-no_overwrite: a member of a hard-link group below a link the restore made", keep,
                           [](Craft& c) {
                             c.Dir(1, "/t");
                             c.Link(2, "/t/up", "../../victim");
                             c.Obj(4, OBJ_FILE, "/t/h2", FLAG_HLINK_ATTR, 4);
                             c.s.ObjEnd(4);
                             c.File(4, "/t/up/precious", "evil", kNewer, FLAG_HLINK_DATA);
                           })
                      .Reported({"116:T/t/up"})
                      .Check([](const Jail& j) { EXPECT_EQ(zt::ReadFile(j.target + "/t/h2"), "evil"); }));
  cases.push_back(JailCase("-no_overwrite: the other names of a refused member are not linked to the file there", keep,
                           [](Craft& c) {
                             c.Dir(1, "/t");
                             c.File(3, "/t/m", "first");
                             c.Obj(4, OBJ_FILE, "/t/h2", FLAG_HLINK_ATTR, 2);
                             c.s.ObjEnd(4);
                             c.File(4, "/t/m", "mm", kNewer, FLAG_HLINK_DATA);
                           })
                      .Reported({"116:T/t/m"})
                      .Check([](const Jail& j) {
                        struct stat st {};
                        EXPECT_EQ(lstat((j.target + "/t/m").c_str(), &st), 0);
                        EXPECT_EQ(st.st_nlink, 1u);
                        EXPECT_EQ(zt::ReadFile(j.target + "/t/m"), "first");
                        EXPECT_EQ(zt::ReadFile(j.target + "/t/h2"), "mm");
                      }));
  // In place with ZR4NOOVERWRITE_TRAVERSEDIROBJ, a link that was there
  // before in the way of a directory of the stream, or of a file's
  // directory that has no record, is refused and reported, never entered.
  for (bool dirRecord : {true, false})
    cases.push_back(JailCase(std::string("-no_overwrite with ZR4NOOVERWRITE_TRAVERSEDIROBJ, in place: a link there "
                                         "before, ") + (dirRecord ? "a directory" : "a file below it"),
                             {"-trees", "P/t", "-no_overwrite"},
                             [dirRecord](Craft& c) {
                               c.Dir(1, "/t");
                               if (dirRecord) c.Dir(2, "/t/sub");
                               c.File(3, "/t/sub/evil", "evil");
                             })
                        .InPlace()
                        .Env({"ZR4NOOVERWRITE_TRAVERSEDIROBJ=1"})
                        .Prepare([](const Jail& j) {
                          mkdir((j.target + "/t").c_str(), 0755);
                          ASSERT_EQ(symlink("../../victim", (j.target + "/t/sub").c_str()), 0);
                        })
                        .Reported({"116:P/t/sub"}));
  // A resumed restore does not know the killed run's links as its own:
  // they still lead nowhere outside the target; the link where the stream
  // has a folder is replaced by one, as -slink keeps links only where files
  // come.  The link is the outer tree's (the inner tree skips its own
  // root's name), the kill comes before the inner tree's first checkpoint.
  cases.push_back(JailCase("a resumed restore: a link the killed run made (-overwrite -slink)",
                           {"-trees", "/t/up", "-into", "T", "-skip", "up", "-trees", "/t", "-into", "T", "-overwrite",
                            "-slink"},
                           DirLinkFile("/t", "/t/up", "../../victim", "/t/up/evil"))
                      .Check([](const Jail& j) {
                        struct stat st {};
                        EXPECT_EQ(lstat((j.target + "/t/up").c_str(), &st), 0);
                        EXPECT_TRUE(S_ISDIR(st.st_mode));
                        EXPECT_EQ(zt::ReadFile(j.target + "/t/up/evil"), "evil");
                      })
                      .Resumed("name:/t/up/evil", CheckpointsLater));
  RunCases(cases);
}

// A resumed restore under -no_overwrite: a file a user wrote in the target
// after the killed run is reported as not overwritten and kept.
TEST_F(Jailed, AResumedNoOverwriteRestoreKeepsWhatItReports) {
  RunCases({JailCase("a file written between the runs", {"-trees", "/t", "-into", "T", "-no_overwrite"},
                     [](Craft& c) {
                       c.Dir(1, "/t");
                       c.File(2, "/t/a", "a");
                       c.File(3, "/t/b", "b");
                       c.File(4, "/t/c", "c");
                     })
                .Reported({"116:T/t/c"})
                .Check([](const Jail& j) { EXPECT_EQ(zt::ReadFile(j.target + "/t/c"), "user"); })
                .Resumed("name:/t/c", [](const Jail& j) { zt::WriteFile(j.target + "/t/c", "user"); })});
}

// A resumed merge restore: a file a user wrote in the target after the
// killed run, newer than the stream's, is kept and reported, as a fresh
// merge restore keeps it.
TEST_F(Jailed, AResumedMergeRestoreKeepsAUsersNewerFile) {
  const uint32_t older = 1500000000;
  RunCases({JailCase("a file written between the runs", {"-trees", "/t", "-into", "T"},
                     [older](Craft& c) {
                       c.Dir(1, "/t");
                       c.File(2, "/t/a", "a", older);
                       c.File(3, "/t/b", "b", older);
                       c.File(4, "/t/c", "c", older);
                     })
                .Reported({"68:T/t/c"})
                .Check([](const Jail& j) { EXPECT_EQ(zt::ReadFile(j.target + "/t/c"), "user"); })
                .Resumed("name:/t/c", [](const Jail& j) {
                  // The user's own file.
                  uid_t user = geteuid() == 0 ? kNobody : geteuid();
                  zt::WriteFile(j.target + "/t/c", "user");
                  EXPECT_EQ(lchown((j.target + "/t/c").c_str(), user, user), 0);
                })});
}

// A resumed restore takes a folder above the object it goes on from as the
// old session's only in the form the old session leaves one: a third
// user's 0700 folder (uid 1000) that a user renamed to its name between the
// runs, in her own folder, is neither given to the recorded owner nor
// filled, and is named; in merge and -overwrite.
TEST_F(Jailed, AResumedRestoreNeitherGivesAwayNorFillsAThirdUsersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "a third user's folder needs root";
  const uid_t third = 1000;
  auto renamedIn = [third](const Jail& j) {
    const std::string t = j.target + "/t", theirs = t + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    zt::WriteFile(theirs + "/diary", "theirs");
    for (const std::string& p : {theirs, theirs + "/diary"}) ASSERT_EQ(lchown(p.c_str(), third, third), 0);
    ASSERT_EQ(rename((t + "/home").c_str(), (t + "/home.old").c_str()), 0);
    ASSERT_EQ(rename(theirs.c_str(), (t + "/home").c_str()), 0);
  };
  auto untouched = [third](const Jail& j) {
    const std::string home = j.target + "/t/home";
    struct stat st {};
    ASSERT_EQ(lstat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, third);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(zt::ReadFile(home + "/diary"), "theirs");
    for (const char* n : {"/b", "/c"}) EXPECT_NE(access((home + n).c_str(), F_OK), 0) << n;
  };
  auto stream = [](Craft& c) {
    c.Dir(1, "/t");
    c.Dir(2, "/t/home");
    c.File(3, "/t/home/a", "a");
    c.File(4, "/t/home/b", "b");
    c.File(5, "/t/home/c", "c");
  };
  std::vector<JailCase> cases;
  for (const char* mode : {"-merge", "-overwrite"})
    cases.push_back(JailCase(std::string("a third user's folder renamed in between the runs (") + mode + ")",
                             {"-trees", "/t", "-into", "T", mode}, stream)
                        .Prepare([](const Jail& j) { mkdir((j.target + "/t").c_str(), 0755); })
                        .Reported({"T/t/home belongs to user 1000"})
                        .Check(untouched)
                        .Resumed("name:/t/home/b", renamedIn));
  RunCases(cases);
}

// A backed-up name longer than 1023 bytes (in place, where no -into adds to
// it) is refused and named, never restored under its first 1023 bytes,
// which would be another name in the same folder.
TEST_F(Jailed, AnOverLongNameIsRefusedNotCut) {
  const std::string a(200, 'a'), b(200, 'b'), c(200, 'c'), d(200, 'd'), e(200, 'e');
  const std::string deep = "/t/" + a + "/" + b + "/" + c + "/" + d;
  RunCases({JailCase("a file's name of more than 1023 bytes, in place", {"-trees", "P/t"},
                     [=](Craft& k) {
                       k.Dir(1, "/t");
                       k.Dir(2, "/t/" + a);
                       k.Dir(3, "/t/" + a + "/" + b);
                       k.Dir(4, "/t/" + a + "/" + b + "/" + c);
                       k.Dir(5, deep);
                       k.File(6, deep + "/" + e, "evil");
                     })
                .InPlace()
                .Reported({"is longer than 1023 bytes"})
                .Check([=](const Jail& j) {
                  const std::string folder = j.target + deep;
                  ASSERT_GT(folder.size() + 1 + e.size(), 1023u) << "the name is not over-long";
                  DIR* dir = opendir(folder.c_str());
                  ASSERT_NE(dir, nullptr);
                  int names = 0;
                  for (struct dirent* x = readdir(dir); x != nullptr; x = readdir(dir))
                    if (strcmp(x->d_name, ".") != 0 && strcmp(x->d_name, "..") != 0) names++;
                  closedir(dir);
                  EXPECT_EQ(names, 0) << "restored under a cut name";
                })});
}

}  // namespace
