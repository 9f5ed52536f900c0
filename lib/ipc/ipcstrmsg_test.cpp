// The string messages of a handle (accessors refused while a transfer runs,
// replacement that deletes a shared record once and never one installed
// again), the read-ahead copy and push, and the shared-memory address.
#include "ipc/ipcstrmsg.h"

#include <cstring>
#include <string>

#include "cmn/msg/dynbuf.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"

namespace {

class HandleMsgs : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    e_ = ipt::TcpPairEntry(&peer_);
    ASSERT_NE(e_, nullptr);
    h_ = e_->handle;
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    ipt::IpcFixture::TearDown();
  }
  IpcEntry* e_ = nullptr;
  int h_ = -1;
  int peer_ = -1;
};

TEST_F(HandleMsgs, AccessorsAreRefusedWhileATransferIsInProgress) {
  EXPECT_EQ(IpcGetSendStrMsg(h_), StrMsgGetPtd());
  EXPECT_EQ(IpcGetRecvStrMsg(h_), StrMsgGetPtd());
  e_->sendState = 1;
  EXPECT_EQ(IpcGetSendStrMsg(h_), nullptr);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SENDBUSY);
  EXPECT_STREQ(ErhGetFunction(), "IpcGetStrMsg");
  EXPECT_EQ(IpcGetRecvStrMsg(h_), StrMsgGetPtd());
  EXPECT_EQ(IpcSetStrMsg(h_, nullptr, nullptr), -1);
  ErhClear(ipt::kTestSource, __LINE__);
  e_->sendState = 0;
  e_->recvState = 2;
  EXPECT_EQ(IpcGetRecvStrMsg(h_), nullptr);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RECVBUSY);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcSetStrMsg(h_, nullptr, nullptr), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RECVBUSY);
  EXPECT_EQ(IpcNewStrMsgs(h_), -1);  // the two new records are freed again (leak check)
  e_->recvState = 0;
  EXPECT_EQ(IpcGetSendStrMsg(99), nullptr);
  EXPECT_EQ(IpcSetStrMsg(99, nullptr, nullptr), -1);
}

TEST_F(HandleMsgs, ARecordInstalledForBothDirectionsIsDeletedOnce) {
  StrMsg* m = StrMsgNew();
  ASSERT_EQ(StrMsgBuildL(m, nullptr, 0, 7, "x", (char*)nullptr), 0);
  EXPECT_EQ(IpcSetStrMsg(h_, m, m), 0);
  EXPECT_EQ(IpcGetSendStrMsg(h_), m);
  EXPECT_EQ(IpcGetRecvStrMsg(h_), m);
  // Installing it again keeps it; replacing it deletes it once (ASan would
  // report a second free or a use after free).
  EXPECT_EQ(IpcSetStrMsg(h_, m, m), 0);
  EXPECT_EQ(m->buf[0], '7');
  EXPECT_EQ(IpcSetStrMsg(h_, nullptr, nullptr), 0);
  EXPECT_EQ(IpcGetSendStrMsg(h_), StrMsgGetPtd());
  EXPECT_EQ(IpcGetRecvStrMsg(h_), StrMsgGetPtd());
}

TEST_F(HandleMsgs, ClosingAHandleWithOneSharedRecordFreesItOnce) {
  StrMsg* m = StrMsgNew();
  EXPECT_EQ(IpcSetStrMsg(h_, m, m), 0);
  EXPECT_EQ(IpcCloseConnection(h_), 0);  // ASan reports a second free
}

TEST_F(HandleMsgs, NewMessagesAreTheHandlesOwnAndReplacedOnesAreFreed) {
  EXPECT_EQ(IpcNewStrMsgs(h_), 0);
  StrMsg* send = IpcGetSendStrMsg(h_);
  StrMsg* recv = IpcGetRecvStrMsg(h_);
  ASSERT_NE(send, nullptr);
  ASSERT_NE(recv, nullptr);
  EXPECT_NE(send, recv);
  EXPECT_NE(send, StrMsgGetPtd());
  EXPECT_NE(send->flags & STRMSG_HEAP, 0u);
  ASSERT_EQ(StrMsgBuildL(send, nullptr, 0, 1, "s", (char*)nullptr), 0);
  // The context's record is untouched by what the handle's records hold.
  EXPECT_EQ(IpcNewStrMsgs(h_), 0);  // the first pair is freed (leak check)
  EXPECT_NE(IpcGetSendStrMsg(h_), StrMsgGetPtd());
}

TEST_F(HandleMsgs, PeekedDataIsCopiedOnlyIntoABufferThatTakesIt) {
  const char data[] = "0123456789abcdefghij";  // 20 bytes held
  ASSERT_EQ(IpcPeekDataPush(h_, data, 20), 0);
  EXPECT_EQ(e_->peekSize, 20);
  char small[10];
  memset(small, '-', sizeof small);
  EXPECT_EQ(ipc_getpeekeddata(e_, small, 10), -1);
  EXPECT_EQ(std::string(small, 10), "----------");
  EXPECT_EQ(ipc_getpeekeddata(e_, nullptr, 0), 20);
  char room[32] = {};
  EXPECT_EQ(ipc_getpeekeddata(e_, room, 20), 20);
  EXPECT_EQ(std::string(room, 20), std::string(data, 20));
  EXPECT_EQ(e_->peekSize, 20);  // still held
  EXPECT_EQ(ipc_getpeekeddata(nullptr, room, 20), -1);
}

TEST_F(HandleMsgs, APushAlsoFillsTheReceiveMessageUnlessItIsItsText) {
  ASSERT_EQ(IpcNewStrMsgs(h_), 0);
  StrMsg* recv = IpcGetRecvStrMsg(h_);
  const char data[] = "42\0body";
  ASSERT_EQ(IpcPeekDataPush(h_, data, 8), 0);
  EXPECT_EQ(memcmp(recv->buf, data, 8), 0);
  EXPECT_EQ(recv->len, 7);
  EXPECT_EQ(memcmp(e_->peekMsg.buf, data, 8), 0);
  // Pushing the receive message's own text keeps that record as it is.
  char* text = StrMsgTextL(recv);
  ASSERT_EQ(IpcPeekDataPush(h_, text, 8), 0);
  EXPECT_EQ(StrMsgTextL(recv), text);
  EXPECT_EQ(memcmp(text, data, 8), 0);
  EXPECT_EQ(IpcPeekDataPush(99, data, 8), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
}

TEST_F(HandleMsgs, ReconnectHandlesGetLargeRecordsAndAFailedSizingKeepsTheState) {
  ASSERT_EQ(IpcNewStrMsgs(h_), 0);
  int32_t* maximum = DynBufMaxPtr();
  int saved = *maximum;
  *maximum = 102400;
  std::string small(100, 's');
  ASSERT_EQ(IpcPeekDataPush(h_, small.data(), 100), 0);
  std::string big(200000, 'b');
  EXPECT_EQ(IpcPeekDataPush(h_, big.data(), 200000), -1);
  EXPECT_EQ(e_->peekSize, 100);
  EXPECT_EQ(e_->peekMsg.buf[0], 's');
  e_->reconFlags |= IPC_RECON_ENABLED;
  EXPECT_EQ(IpcPeekDataPush(h_, big.data(), 200000), 0);
  EXPECT_EQ(e_->peekSize, 200000);
  EXPECT_NE(e_->peekMsg.flags & STRMSG_LARGE, 0u);
  EXPECT_NE(IpcGetRecvStrMsg(h_)->flags & STRMSG_LARGE, 0u);
  EXPECT_EQ(IpcGetRecvStrMsg(h_)->buf[199999], 'b');
  *maximum = saved;
}

TEST_F(HandleMsgs, TheSharedMemoryAddressOfAHandle) {
  int segment = 0;
  e_->shmAddr = &segment;
  EXPECT_EQ(IpcGetShmBuffer(h_), &segment);
  e_->shmAddr = nullptr;
  EXPECT_EQ(IpcGetShmBuffer(h_), nullptr);
  EXPECT_EQ(IpcGetShmBuffer(99), nullptr);
}

}  // namespace
