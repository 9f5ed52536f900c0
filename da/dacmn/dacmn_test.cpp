// Tests of the disk-agent record of a context: its slot, its starting
// values, its release with the context and the option accessors.
#include "dacmn/dacmn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmn/core/ctx.h"

namespace {

TEST(DacmnPtd, NewRecordInSlot13HasNoHandlesAndZeroElsewhere) {
  CmnCtxFreeSlot(cmnGlobal->slots, CMN_SLOT_DACMN);
  DacmnPtd* d = DacmnGetPtd();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_DACMN), d);
  EXPECT_STREQ(DacmnPtdDescriptor.name, "DacmnPtd");
  EXPECT_EQ(d->maIpcHandle, -1);
  EXPECT_EQ(d->conIpcHandle, -1);
  DacmnPtd zero = {};
  zero.maIpcHandle = -1;
  zero.conIpcHandle = -1;
  EXPECT_EQ(memcmp(d, &zero, sizeof zero), 0);
  EXPECT_EQ(DacmnGetPtd(), d);  // made once
}

TEST(DacmnPtd, ReleasedWithTheContextAndMadeAfreshAfterwards) {
  DacmnGetPtd()->maIpcHandle = 9;
  DaSetReconnectPort(7);
  CmnCtxFreeAll();
  EXPECT_EQ(CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_DACMN), nullptr);
  EXPECT_EQ(DaGetMaIpcHandle(), -1);
  EXPECT_EQ(DaGetReconnectPort(), 0);
}

TEST(DacmnPtd, OptionAccessors) {
  CmnCtxFreeSlot(cmnGlobal->slots, CMN_SLOT_DACMN);
  DaSetAgentId(12);
  EXPECT_EQ(DacmnGetPtd()->optAgentId, 12);
  EXPECT_EQ(DacmnGetPtd()->agentId, 0);  // the buffer manager's copy is set when it starts

  DaSetReconnectHost("sm.example");
  DaSetReconnectPort(5565);
  EXPECT_STREQ(DaGetReconnectHost(), "sm.example");
  EXPECT_EQ(DaGetReconnectPort(), 5565);
  EXPECT_EQ(DacmnGetPtd()->reconPort, 5565);

  std::string longHost(70, 'h');
  DaSetReconnectHost(longHost.c_str());
  EXPECT_EQ(std::string(DaGetReconnectHost()), std::string(DACMN_HOST_MAX, 'h'));
  DaSetReconnectHost(nullptr);
  EXPECT_STREQ(DaGetReconnectHost(), "");

  *DaConIpcHandlePtr() = 3;
  EXPECT_EQ(DacmnGetPtd()->conIpcHandle, 3);
  DacmnGetPtd()->maIpcHandle = 4;
  EXPECT_EQ(DaGetMaIpcHandle(), 4);
}

}  // namespace
