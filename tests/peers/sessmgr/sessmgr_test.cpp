// The test session manager against a scripted agent: what it sends, what it
// receives, and the end of the connection.
#include "sessmgr.h"

#include <gtest/gtest.h>

#include <string>

#include "cmn/msg/msgid.h"
#include "ipc/ipc.h"
#include "testsupport.h"

namespace {

class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(IpcInit(0), 0); }
  void TearDown() override { IpcTerminate(); }
  zt::TempDir dir;
};

TEST_F(SessionManagerTest, MessagesBothWaysUntilTheAgentCloses) {
  // The agent: one frame "6" with a field " 7" out, then the first frame it
  // gets into a file, then the end.
  std::string script = "printf '\\000\\000\\000\\005\\066\\000 7\\000'; head -c 12 > '" + dir.file("got") + "'";
  zt::SessionManager sm(zt::ProgramRun{{"/bin/sh", "-c", script}, {}});
  zt::SmMessage m;
  ASSERT_TRUE(sm.Receive(&m));
  EXPECT_EQ(m.id, MSG_STOP);
  EXPECT_EQ(m.fields, std::vector<std::string>{"7"});  // a field's leading blank is not part of it
  EXPECT_EQ(m.Text(), "6 7");
  EXPECT_TRUE(sm.Send(MSG_OPTIONS_ADD, {"-trees", "/a"}));
  EXPECT_TRUE(sm.ReceiveAll().empty());
  EXPECT_EQ(sm.Wait().exitCode, 0);
  // The frame: length 17, "269", " -trees", " /a" and the final NUL.
  EXPECT_EQ(zt::ReadFile(dir.file("got")), std::string("\0\0\0\x11" "269\0 -tr", 12));
}

TEST_F(SessionManagerTest, AHalfCloseLetsTheAgentStillSend) {
  zt::SessionManager sm(zt::ProgramRun{{"/bin/sh", "-c", "cat >/dev/null; printf '\\000\\000\\000\\002\\061\\000'"}, {}});
  sm.ShutdownSend();
  zt::SmMessage m;
  ASSERT_TRUE(sm.Receive(&m));
  EXPECT_EQ(m.id, MSG_ABORT);
  EXPECT_FALSE(sm.Receive(&m));
  EXPECT_EQ(sm.Wait().exitCode, 0);
}

}  // namespace
