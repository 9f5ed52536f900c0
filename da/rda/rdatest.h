// Test helpers of the restore-side modules: a catalogue whose texts show each
// message's number and arguments, a report hook that keeps what reached it
// (and writes it to standard output, so that a child process's reports reach
// the test), the exit function the modules call, and a fixture that starts
// every test from the option defaults.
//
// Include this header once per test program: it defines RdaExit, which each
// restore program defines for itself.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmn/report/erh.h"
#include "cmn/report/nls.h"
#include "cmn/testing/nlstest.h"
#include "rda/rdamain.h"
#include "rda/rdaopt.h"
#include "rda/status.h"
#include "testsupport.h"

// A restore program leaves here: tests run code that may exit in a child
// process and read the code.
void RdaExit(int code) {
  fflush(stdout);
  _exit(code);
}

namespace rt {

// The reports that reached the hook, each rendered as
// "<number>:<arguments joined by |>".
using Report = zt::CapturedReport;
inline std::vector<Report>& Reports() { return zt::CapturedReports(); }
inline std::vector<Report> ReportsOf(int number) { return zt::CapturedReportsOf(number); }

// Keeps the report, and writes "R<severity>|<text>" on a line of its own, so
// that the reports of a child process reach the test in its output.
inline int64_t CaptureReport(const char* text) {
  zt::CaptureReport(text);
  const Report& r = Reports().back();
  printf("R%d|%s\n", r.severity, r.text.c_str());
  fflush(stdout);
  return 1;
}

// Each message shows its number and its arguments.
inline std::vector<zt::CatEntry> Catalogue() {
  return {
      {80, 1, "1:%s"},        {80, 42, "42:%s"},       {80, 43, "43:%s|%d"},   {80, 46, "46:%s"},
      {80, 47, "47:%s"},      {80, 50, "50:"},         {12, 16000, "16000:"},  {12, 16001, "16001:"},
      {12, 16002, "16002:"},  {12, 16003, "16003:"},   {12, 16004, "16004:"},  {61, 2026, "2026:%s"},
      {61, 2027, "2027:%s"},  {84, 110, "110:"},       {84, 111, "111:"},      {84, 131, "131:%s|%s|%s"},
      {84, 132, "132:%s|%s|%s"}, {84, 133, "133:%s|%s|%s"}, {84, 140, "140:"}, {84, 141, "141:"},
      {84, 142, "142:"},      {84, 143, "143:"},       {84, 144, "144:%s"},    {84, 180, "180:%d"},
      {84, 181, "181:%d"},    {84, 303, "303:%s"},
      {84, 136, "136:%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%s|%s"}, {84, 137, "137:%d|%d|%d|%s"},
      {11, 2050, "Bytes"},    {11, 2051, "KB"},        {11, 2052, "MB"},
      {84, 109, "109:%s"},    {84, 112, "112:%d"},     {12, 1007, "1007:"},    {80, 1001, "1001:%s|%d|%s"},
      {80, 1002, "1002:%s"},  {80, 1003, "1003:%s"},   {80, 1004, "1004:%s"},  {80, 1011, "1011:%s"},
      {80, 1026, "1026:"},    {80, 1029, "1029:"},     {80, 1031, "1031:"},    {80, 1104, "1104:%d|%d"},
      {80, 1106, "1106:"},    {80, 1107, "1107:"},     {80, 1111, "1111:"},    {80, 1023, "1023:%s"},
      {84, 11, "11:%s|%s"},   {84, 13, "13:%s|%s"},    {84, 15, "15:%s|%s"},   {84, 16, "16:%s|%s"},
      {84, 17, "17:%s|%s"},   {84, 20, "20:%s|%s"},    {84, 22, "22:%s|%s"},   {84, 69, "69:%s"},
      {84, 70, "70:%s|%s|%s"}, {84, 71, "71:%s|%s"},   {84, 72, "72:%s|%s"},   {84, 73, "73:%s|%s"},
      {84, 76, "76:%s|%s"},   {84, 83, "83:%s|%s"},    {84, 120, "120:%s|%s"}, {84, 125, "125:"},
      {81, 90, "90:%s|%s|%s"},
      {84, 6, "6:%s"},        {84, 7, "7:%s"},         {84, 51, "51:%s"},      {84, 81, "81:%s|%s|%s"},
      {84, 85, "85:%s"},      {84, 95, "95:"},         {84, 96, "96:%s|%s"},   {84, 97, "97:%s"},      {84, 98, "98:"},
      {84, 99, "99:"},        {81, 71, "71:%s"},       {81, 73, "73:%s"},      {81, 76, "76:%s|%s"},
      {81, 86, "86:%s"},
      {12, 1032, "1032:%s|%s"}, {12, 1034, "1034:%s"}, {81, 195, "195:%s|%s"},
      {84, 68, "68:%s"},      {84, 84, "84:%s|%s"},    {84, 90, "90:%s"},      {84, 116, "116:%s"},
      {84, 117, "117:%s"},    {84, 122, "122:%s"},     {84, 123, "123:%s"},    {84, 233, "233:%s"},
      {84, 79, "79:%s"},      {84, 113, "113:%s"},     {84, 114, "114:%d"},    {84, 118, "118:"},
      {84, 119, "119:%d"},    {84, 121, "121:%s"},     {84, 130, "130:%s|%d|%s"}, {84, 250, "250:%s"},
      // Damaged streams.
      {84, 115, "115:%s"},    {84, 124, "124:%s"},     {84, 126, "126:%d"},    {80, 1006, "1006:%d"},
      // Decoding, decompression and decryption.
      {84, 1200, "1200:%s"},  {84, 1201, "1201:%d"},   {84, 1250, "1250:%s"},  {84, 1251, "1251:"},
      {84, 1270, "1270:"},    {84, 1271, "1271:"},     {84, 1300, "1300:%s"},  {84, 1301, "1301:"},
      {84, 1302, "1302:"},    {84, 1303, "1303:%s"},   {84, 1305, "1305:%s"},
      // Checkpoints.
      {84, 1400, "1400:%s|%s"}, {84, 1402, "1402:"},   {84, 1403, "1403:"},
  };
}

// The usage text, byte for byte.
inline const char* const kUsageText =
    "Options:\n"
    "\t-help\t\t\t\tprint out option description\n"
    "\t-ver[sion\t\t\tprint out module build version\n\n"
    "\t-name <name>\t\t\trestore object name\n\n"
    "\t-sec[tion NewSection1=OldSection1|Section1 ...\n"
    "\t\t  NewSectionN=OldSectionN|SectionN]\n"
    "\t\t\t\t\tname of section - for raw restore\n\n"
    "\t-vol[ume <pathname>\t\tfilesystem mountpoint\n"
    "\t-trees {<pathname>}\t\tstarting point(s)\n"
    "\t-into {<pathname>}\t\twhere to put restored file\n"
    "\t-as {<pathname>}\t\twhere to put restored file\n"
    "\t-exclude {<pathname>}\t\texclude\n"
    "\t-only {<pattern>}\t\tinclusive pattern match\n"
    "\t-skip {<pattern>}\t\texclusive pattern match\n\n"
    "\t-var[iable <name=value>\t\tuser defined options\n\n"
    "\t-[no_]lock\t\t\tforce shared locking during restore\n"
    "\t-[no_]touch\t\t\tdon't reset files' time attributes\n"
    "\t-[no_]preview\t\t\tno physical restore, just fake\n"
    "\t-verify\t\t\tobject verification: -preview + BAR objects support\n"
    "\t-[no_]profile\t\t\treport profiling statistics\n"
    "\t-[no_]sparse\t\t\trestore sparse files\n"
    "\t-merge / [no_]overwrite\t\n"
    "\t-[no_]slink\t\t\tfollow existing softlinks\t\n"
    "\t-full \t\t\t\tfull restore\n"
    "\t-move \t\t\t\tmove busy files\n\n"
    "\t-err_limit\t\t\terror limit\n"
    "\t-ma <host> <port>\t\trestore server listen address\n"
    "\t-report <level>\t\t\treport messages of level and above\n"
    "\t-debug <range> <suffix>\t\tenable debugging of given range\n"
    "\t-read <pathname>\t\tmerge options from given file\n\n"
    "\t-load\t\t\t\tLimit the restore network load\n"
    "\t-readno <no>\t\t\tNumber of the directory instances\n";

// The report lines ("R<severity>|<text>") in a child's output.
inline std::vector<std::string> ReportLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    if (!line.empty() && line[0] == 'R') lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// The lines of a console output that are catalogue messages
// ("<number>:..."), cut behind the number.
inline std::vector<std::string> MessageNumbers(const std::string& out) {
  std::vector<std::string> numbers;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0 && line.find_first_not_of("0123456789") == colon)
      numbers.push_back(line.substr(0, colon));
    pos = nl + 1;
  }
  return numbers;
}

// Starting state of every test: catalogue, capturing hook, option defaults
// (OptInit over `fsrs -name test`), zeroed statistics.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::StartCapturing(nls.path(), Catalogue(), CaptureReport);
    static const char* const args[] = {"fsrs", "-name", "test", nullptr};
    OptInit(3, const_cast<char**>(args));
    prof = RdaProfRec{};
    RsmIpcHandle = -1;
  }
  void TearDown() override {
    OptFree();
    ErhExit();
    NlsCloseAll();
  }
  zt::TempDir nls;
};

}  // namespace rt
