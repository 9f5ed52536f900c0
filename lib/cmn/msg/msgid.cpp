// Message-id and exec request-type names.
//
// Two constant tables indexed directly by number: message ids 0..2133 and
// exec request types 0..55.  A slot is NULL where a number has no name; such
// numbers, and every number outside the range, are shown as decimal text.
// Both tables are built at compile time from the lists in msgid.h, so a name
// and its constant can never disagree.
#include "cmn/msg/msgid.h"

#include <array>

#include "cmn/text/strutil.h"

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/msgid.cpp#1 $";

namespace {

struct NumberName {
  int32_t number;
  const char* name;
};

#define MSGID_ROW_(name, id) {(id), #name},
#define MSGID_ROW2_(name1, name2, id) {(id), #name1 "/" #name2},
constexpr NumberName kMsgIdRows[] = {CMN_MSG_ID_LIST(MSGID_ROW_, MSGID_ROW2_)};
constexpr NumberName kExecTypeRows[] = {CMN_EXEC_TYPE_LIST(MSGID_ROW_)};
#undef MSGID_ROW_
#undef MSGID_ROW2_

template <size_t N, size_t R>
constexpr std::array<const char*, N> IndexByNumber(const NumberName (&rows)[R]) {
  std::array<const char*, N> table{};
  for (const NumberName& row : rows) table[static_cast<size_t>(row.number)] = row.name;
  return table;
}

constexpr auto kMsgIdNames = IndexByNumber<CMN_MSG_ID_MAX + 1>(kMsgIdRows);
constexpr auto kExecTypeNames = IndexByNumber<CMN_EXEC_TYPE_MAX + 1>(kExecTypeRows);

// Every row fills a slot of its own: no number is listed twice.
template <size_t N>
constexpr size_t CountNamed(const std::array<const char*, N>& table) {
  size_t n = 0;
  for (const char* name : table) n += name != nullptr ? 1 : 0;
  return n;
}
static_assert(CountNamed(kMsgIdNames) == sizeof kMsgIdRows / sizeof kMsgIdRows[0]);
static_assert(CountNamed(kExecTypeNames) == sizeof kExecTypeRows / sizeof kExecTypeRows[0]);

template <size_t N>
const char* NameOf(const std::array<const char*, N>& table, int32_t number) {
  uint32_t index = static_cast<uint32_t>(number);  // negative numbers fall outside
  if (index < N && table[index] != nullptr) return table[index];
  return StrFromIntRing(number);
}

}  // namespace

const char* CmnMsgIdName(int32_t id) { return NameOf(kMsgIdNames, id); }

const char* CmnExecTypeName(int32_t type) { return NameOf(kExecTypeNames, type); }
