// Test helpers of the backup-side modules: a catalogue of the set-81 messages
// whose texts show their arguments, a report hook that keeps what reached it
// (severity, function, rendered text), and a fixture that puts the switch's
// globals and the option record back to their starting state.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bda/bdaopt.h"
#include "bda/linux.h"
#include "bda/posix.h"
#include "bda/status.h"
#include "cmn/core/cmnsys.h"
#include "cmn/report/erh.h"
#include "cmn/report/nls.h"
#include "cmn/testing/nlstest.h"
#include "dacmn/aclload.h"
#include "testsupport.h"

namespace bt {

// The reports that reached the hook, each rendered as
// "<number>:<arguments joined by |>".
using Report = zt::CapturedReport;
inline std::vector<Report>& Reports() { return zt::CapturedReports(); }
inline int64_t CaptureReport(const char* text) { return zt::CaptureReport(text); }
inline std::vector<Report> ReportsOf(int number) { return zt::CapturedReportsOf(number); }

// Each message shows its number and its arguments.
inline std::vector<zt::CatEntry> Catalogue() {
  return {
      {81, 71, "71:%s"},          {81, 73, "73:%s"},       {81, 74, "74:%d"},          {81, 75, "75:%s|%s"},
      {81, 76, "76:%s|%s"},       {81, 77, "77:%s|%s"},    {81, 78, "78:%s|%d|%s|%s"}, {81, 79, "79:%s|%s"},
      {81, 80, "80:%s|%s"},       {81, 194, "194:%d|%s"},  {81, 81, "81:%s|%s"},    {81, 82, "82:%s|%s"},       {81, 85, "85:%s|%s"},
      {81, 86, "86:%s"},          {81, 89, "89:%s"},       {81, 90, "90:%s|%s|%s"},    {81, 95, "95:%s"},
      {81, 96, "96:%s"},          {81, 97, "97:"},         {81, 98, "98:%s"},          {81, 99, "99:%s|%s|%d"},
     
      {81, 308, "308:%s|%s"},
      // Options, start and end of the backup agent.
      {81, 1, "1:%s"},            {81, 13, "13:%s|%s|%s"}, {81, 14, "14:%s|%s|%s"},    {81, 15, "15:%s|%s|%s"},
      {81, 17, "17:%d"},          {81, 18, "18:%d"},       {81, 33, "33:"},            {81, 34, "34:"},
      {81, 35, "35:"},            {81, 42, "42:"},         {81, 46, "46:"},            {81, 47, "47:"},
      {81, 52, "52:%s"},          {81, 59, "59:%s"},
      {81, 190, "190:"},          {81, 191, "191:%s|%s"},  {81, 192, "192:%s"},
      {81, 195, "195:%s|%s"},     {81, 196, "196:%s|%s"},  {81, 197, "197:%s|%s"},
      {81, 199, "199:%s"},        {81, 200, "200:"},       {61, 3005, "3005:%s|%s"},
      {80, 1062, "1062:%s"},      {80, 1063, "1063:%s"},
      {81, 102, "102:%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%s|%s"},
      // The tree walk and the object dump.
      {81, 51, "51:%s|%d|%s"},    {81, 53, "53:%s|%d"},    {81, 54, "54:%s"},          {81, 55, "55:%s"},
      {81, 60, "60:%s"},          {81, 68, "68:%s"},       {81, 92, "92:%s|%s|%s"},    {81, 93, "93:%s|%s|%s"},
      {81, 91, "91:%s|%s"},       {81, 193, "193:%s"},
      {81, 104, "104:%d|%d|%d|%s"},
      // ACLs, attributes, compression, encoding and encryption.
      {81, 84, "84:%s|%s"},       {81, 1300, "1300:%s|%s"}, {81, 1200, "1200:%s"},   {81, 1201, "1201:"},
      {81, 1250, "1250:%s"},      {81, 1251, "1251:"},      {81, 1270, "1270:"},     {81, 1271, "1271:"},
      {81, 1351, "1351:%s"},      {81, 1352, "1352:"},      {81, 1353, "1353:"},     {81, 1354, "1354:%s"},
      {81, 1355, "1355:%s"},      {80, 1005, "1005:%d|%d"},   {80, 1004, "1004:%s"},   {80, 1029, "1029:"},
      {12, 1032, "1032:%s|%s"},   {12, 1033, "1033:%s|%s"}, {12, 1034, "1034:%s"},
      {12, 16000, "16000:"},      {12, 16001, "16001:"},   {12, 16002, "16002:"},      {12, 16003, "16003:"},
      {12, 16004, "16004:"},      {61, 2026, "2026:%s"},   {61, 2027, "2027:%s"},      {80, 50, "50:"},
      {11, 2051, "KB"},           {61, 1300, "1300:%s"},
      // Enhanced incremental and the change-log provider.
      {81, 1400, "1400:%s|%d"},   {81, 1402, "1402:%d"},    {81, 1404, "1404:"},     {81, 1405, "1405:"},
      {81, 1406, "1406:"},        {81, 1407, "1407:%d"},    {81, 1409, "1409:%d"},   {81, 1412, "1412:%s|%d"},
      {81, 1415, "1415:%s|%d"},   {81, 1418, "1418:%s|%d"}, {81, 1419, "1419:%s|%d"}, {81, 1424, "1424:%s|%s"},
      {81, 1425, "1425:%s"},      {81, 1426, "1426:%d"},    {81, 1427, "1427:%d"},   {81, 1428, "1428:%d"},
      {81, 1429, "1429:%d"},      {81, 1430, "1430:%d"},    {81, 1431, "1431:%d"},   {81, 1432, "1432:%d"},
      {81, 1433, "1433:%d"},      {81, 1434, "1434:%s|%d"}, {81, 1551, "1551:"},     {80, 1557, "1557:%d"},
      {80, 1552, "1552:%s|%s"},   {80, 1553, "1553:%s|%s|%s"}, {80, 1554, "1554:%s"}, {80, 1555, "1555:"},
      {80, 1556, "1556:%s"},
      // The configuration object.
      {81, 144, "144:"},          {81, 145, "145:"},       {81, 147, "147:"},          {81, 148, "148:"},
      {81, 151, "151:"},          {81, 153, "153:"},       {81, 156, "156:"},          {81, 157, "157:"},
      {81, 158, "158:"},          {81, 159, "159:"},       {81, 160, "160:%s"},        {81, 161, "161:%s"},
  };
}

// "[errno] text" as the error handler writes it.
inline std::string ErrText(int err) { return ErhStrError(err); }

// A statx through `real` whose answer a test's `change` may alter as the
// stat it tells (device, inode, mode, link count, size and the three times
// are written back): the interposers of the switch's stat of an entry.
inline int StatxAs(int (*real)(int, const char*, int, unsigned, struct statx*), int dirFd, const char* path,
                   int flags, unsigned mask, struct statx* sx, const std::function<void(struct stat*)>& change) {
  int rc = real(dirFd, path, flags, mask, sx);
  if (rc != 0 || !change) return rc;
  struct stat st;
  SysStatFromStatx(sx, &st);
  change(&st);
  sx->stx_dev_major = major(st.st_dev);
  sx->stx_dev_minor = minor(st.st_dev);
  sx->stx_ino = st.st_ino;
  sx->stx_mode = static_cast<uint16_t>(st.st_mode);
  sx->stx_nlink = static_cast<uint32_t>(st.st_nlink);
  sx->stx_size = static_cast<uint64_t>(st.st_size);
  sx->stx_atime = {st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec), 0};
  sx->stx_mtime = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec), 0};
  sx->stx_ctime = {st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec), 0};
  return rc;
}

// Starting state of every test of the backup-side modules.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::StartCapturing(nls.path(), Catalogue(), CaptureReport);
    OptSetDefaults();
    ResetSwitch();
  }
  void TearDown() override {
    while (SysDirNext > 0) {
      SysDirEntry* top = &SysDirArray[SysDirNext - 1];
      if (top->handle != nullptr) close(top->handle->fd);
      top->handle = nullptr;
      SysDirNext--;
    }
    if (SysFile.fd >= 0) close(SysFile.fd);
    ResetSwitch();
    OptReleaseRecord();
    ErhExit();
    NlsCloseAll();
  }
  static void ResetSwitch() {
    bdaSwitch = BdaSwitch{};
    SysFile = SysFileRec{nullptr, SYS_FILE_CLOSED, 0, -1, 0, 0};
    SysDirNext = 0;
    SysPathName[0] = '\0';
    SysVolume = SysVolumeRec{};
    previewOrBackup = 1;
    showRawCapacity = 0;
    aclFlag = 0;
    attrFlag = 0;
    linuxDLLoadFlag = 0;
    linuxMountTable = "/etc/mtab";
    linuxStatWatchdog = 1;
    LinuxDynUnlinkAclLib();
    linuxVersionFile = "/proc/version";
    linuxAclLibraries[0] = "/lib64/libacl.so.1";
    linuxAclLibraries[1] = "/lib/x86_64-linux-gnu/libacl.so.1";
    prof = ProfRec{};
  }
  zt::TempDir nls;
  zt::TempDir dir;
};

}  // namespace bt
