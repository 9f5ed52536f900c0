// The stand-in system-recovery module loaded as the agent loads it: a whole
// session writes the host's data, the signed set and the image; the call log
// and injected results follow the environment.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <string>

#include "rekv.h"
#include "testsupport.h"

namespace {

// Drives the module at REKV_PATH through its C entry points, which are looked up by name in the
// loaded library. Each test gets a freshly opened module and a temporary directory that takes the
// call log and the recovery files. A session runs from init, which fills in the handle the other
// calls take, through collect and the actions to free. Environment variables set before a call
// choose its result, and the tests check return values, files, callback messages and the log.
struct Module {
  void* lib = nullptr;
  decltype(&rekv_init) init = nullptr;
  decltype(&rekv_free) free = nullptr;
  decltype(&rekv_collect_recovery_information) collect = nullptr;
  decltype(&rekv_discard_recovery_information) discard = nullptr;
  decltype(&rekv_verify_recovery_information) verify = nullptr;
  decltype(&rekv_recovery_information_action) action = nullptr;
  decltype(&rekv_has_krvi) hasKrvi = nullptr;
  decltype(&rekv_register_callback) reg = nullptr;
  Module() {
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call; RTLD_LOCAL keeps
    // the module's names out of the lookup of libraries loaded later.
    lib = dlopen(REKV_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    init = reinterpret_cast<decltype(init)>(dlsym(lib, "rekv_init"));
    free = reinterpret_cast<decltype(free)>(dlsym(lib, "rekv_free"));
    collect = reinterpret_cast<decltype(collect)>(dlsym(lib, "rekv_collect_recovery_information"));
    discard = reinterpret_cast<decltype(discard)>(dlsym(lib, "rekv_discard_recovery_information"));
    verify = reinterpret_cast<decltype(verify)>(dlsym(lib, "rekv_verify_recovery_information"));
    action = reinterpret_cast<decltype(action)>(dlsym(lib, "rekv_recovery_information_action"));
    hasKrvi = reinterpret_cast<decltype(hasKrvi)>(dlsym(lib, "rekv_has_krvi"));
    reg = reinterpret_cast<decltype(reg)>(dlsym(lib, "rekv_register_callback"));
  }
  ~Module() {
    if (lib != nullptr) dlclose(lib);
  }
};

// The callback is a plain function, so what it receives is kept in globals. SetUp resets only the
// count: gMessage holds the text of the last call until the next one.
std::wstring gMessage;
int gMessages = 0;
void Callback(const wchar_t* text) {
  gMessages++;
  gMessage = text != nullptr ? text : L"";
}

class Rekv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module is opened when the fixture is constructed; a failure here keeps the test body
    // from calling null pointers.
    ASSERT_NE(m.lib, nullptr) << dlerror();
    setenv("ZELT_REKV_LOG", dir.file("log").c_str(), 1);
    gMessages = 0;
  }
  void TearDown() override {
    // The tests share the process environment, so every variable that one sets must be listed
    // here, or it would steer the next test.
    for (const char* v : {"ZELT_REKV_LOG", "ZELT_REKV_FAIL", "ZELT_REKV_STATUS", "ZELT_REKV_IMAGE_SIZE",
                          "ZELT_REKV_NO_P1S", "ZELT_REKV_NO_KRVI", "ZELT_REKV_MESSAGE_CHARS"})
      unsetenv(v);
  }
  Module m;
  zt::TempDir dir;
};

long long SizeOf(const std::string& path) {
  struct stat st;
  // -1 tells an absent file from an empty one, which gives 0.
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST_F(Rekv, ASessionWritesTheHostsRecoveryFiles) {
  setenv("ZELT_REKV_IMAGE_SIZE", "70000", 1);
  int h = -1;
  ASSERT_EQ(m.init("cm.example", "", "", "", &h), 0);
  EXPECT_EQ(m.hasKrvi(h), 1);
  ASSERT_EQ(m.collect(h, REKV_KIND_SYSTEM), 0);
  ASSERT_EQ(m.verify(h, REKV_KIND_SYSTEM), 0);
  RekvActionArgs args{};
  std::string srd = dir.file("recovery.srd");
  args.path = srd.c_str();
  ASSERT_EQ(m.action(h, REKV_ACTION_WRITE, &args, REKV_KIND_SYSTEM), 0);
  ASSERT_EQ(m.reg(h, Callback, 0), 0);
  ASSERT_EQ(m.collect(h, REKV_KIND_EXTENDED), 0);
  EXPECT_EQ(gMessages, 1);
  EXPECT_FALSE(gMessage.empty());
  // Starts at a value other than 0, so that the 0 expected below must have been written by the
  // module.
  int32_t status = 7;
  args = RekvActionArgs{};
  // Address 1 cannot be read as a string: the status action has to leave the path alone.
  args.path = reinterpret_cast<const char*>(1);
  args.status = &status;
  ASSERT_EQ(m.action(h, REKV_ACTION_STATUS, &args, REKV_KIND_EXTENDED), 0);
  EXPECT_EQ(status, 0);
  args = RekvActionArgs{};
  ASSERT_EQ(m.action(h, REKV_ACTION_SIGN, &args, REKV_KIND_EXTENDED), 0);
  // For the extended kind the path is a prefix: "recovery." becomes recovery.img and recovery.p1s,
  // while the system kind takes a whole file name.
  std::string prefix = dir.file("recovery.");
  args.path = prefix.c_str();
  ASSERT_EQ(m.action(h, REKV_ACTION_WRITE, &args, REKV_KIND_EXTENDED), 0);
  args = RekvActionArgs{};
  ASSERT_EQ(m.action(h, REKV_ACTION_DETACH, &args, REKV_KIND_EXTENDED), 0);
  EXPECT_EQ(m.discard(h, REKV_KIND_EXTENDED), 0);
  EXPECT_EQ(m.discard(h, REKV_KIND_SYSTEM), 0);
  EXPECT_EQ(m.free(h), 0);
  EXPECT_NE(m.free(h), 0);  // the session is gone

  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  std::string text = zt::ReadFile(srd);
  // With position 0, rfind matches only at the very start of the text.
  EXPECT_EQ(text.rfind(std::string("release ") + u.release + "\n", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("cell manager cm.example\nmounts\n"), std::string::npos);
  EXPECT_NE(text.find("\ndisks\n"), std::string::npos);
  EXPECT_EQ(SizeOf(dir.file("recovery.img")), 70000);
  EXPECT_NE(zt::ReadFile(dir.file("recovery.p1s")).find("image bytes 70000\n"), std::string::npos);
  // One line for each call, with the kind last: 1 is system, 4 extended. The refused second free
  // is logged too.
  EXPECT_EQ(zt::ReadFile(dir.file("log")),
            "init cm.example\nhas_krvi\ncollect 1\nverify 1\naction 10 1\nregister\ncollect 4\naction 34 4\n"
            "action 35 4\naction 10 4\naction 26 4\ndiscard 4\ndiscard 1\nfree\nfree\n");
}

TEST_F(Rekv, TheSwitchesOfTheTests) {
  // Each entry is a call as the log writes it, then the result to give: "collect 4" fails while
  // "collect 1" still succeeds.
  setenv("ZELT_REKV_FAIL", "collect 4=-15,action 10 1=9", 1);
  setenv("ZELT_REKV_STATUS", "-301", 1);
  setenv("ZELT_REKV_NO_KRVI", "1", 1);
  setenv("ZELT_REKV_NO_P1S", "1", 1);
  setenv("ZELT_REKV_IMAGE_SIZE", "0", 1);
  setenv("ZELT_REKV_MESSAGE_CHARS", "3000", 1);
  int h = -1;
  ASSERT_EQ(m.init("h", "", "", "", &h), 0);
  EXPECT_EQ(m.hasKrvi(h), 0);
  ASSERT_EQ(m.collect(h, REKV_KIND_SYSTEM), 0);
  RekvActionArgs args{};
  std::string srd = dir.file("recovery.srd");
  args.path = srd.c_str();
  EXPECT_EQ(m.action(h, REKV_ACTION_WRITE, &args, REKV_KIND_SYSTEM), 9);
  EXPECT_EQ(SizeOf(srd), -1);
  ASSERT_EQ(m.reg(h, Callback, 0), 0);
  EXPECT_EQ(m.collect(h, REKV_KIND_EXTENDED), REKV_NO_SPACE);
  EXPECT_EQ(gMessages, 0);
  // The module is still loaded and the session still open, so the next collect shows that the
  // variable is consulted anew.
  unsetenv("ZELT_REKV_FAIL");
  ASSERT_EQ(m.collect(h, REKV_KIND_EXTENDED), 0);
  EXPECT_EQ(gMessage.size(), 3000u);
  int32_t status = 0;
  args = RekvActionArgs{};
  args.status = &status;
  ASSERT_EQ(m.action(h, REKV_ACTION_STATUS, &args, REKV_KIND_EXTENDED), 0);
  EXPECT_EQ(status, REKV_STATUS_WARNING);
  std::string prefix = dir.file("recovery.");
  args = RekvActionArgs{};
  args.path = prefix.c_str();
  ASSERT_EQ(m.action(h, REKV_ACTION_WRITE, &args, REKV_KIND_EXTENDED), 0);
  // An image size of 0 still makes the file, whereas the p1s file is left out altogether.
  EXPECT_EQ(SizeOf(dir.file("recovery.img")), 0);
  EXPECT_EQ(SizeOf(dir.file("recovery.p1s")), -1);
  EXPECT_EQ(m.free(h), 0);
}

}  // namespace
