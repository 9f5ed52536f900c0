// The kinds of option values: what each takes and what it refuses.
#include "shared/optvalue.h"

#include <gtest/gtest.h>

namespace {

// The rows sit on the edges of each kind: 2147483647 is the largest signed 32-bit number and
// 2147483648 one too many, 9223372036854775808 is one past the signed 64-bit range, and 1e999 is
// beyond a double.
TEST(OptValue, EachKindTakesItsValuesAndRefusesTheRest) {
  const struct {
    const char* value;
    OptValueKind kind;
    bool taken;
  } cases[] = {
      {"1700000000", OptValueKind::kInt64, true},  {"yesterday", OptValueKind::kInt64, false},
      {"", OptValueKind::kInt64, false},           {"9223372036854775808", OptValueKind::kInt64, false},
      {" 12 ", OptValueKind::kInt, true},          {"1x", OptValueKind::kInt, false},
      {"0x80", OptValueKind::kInt, false},         {"-5", OptValueKind::kInt, true},
      {"2147483648", OptValueKind::kInt, false},   {"2147483647", OptValueKind::kInt, true},
      {"0.5", OptValueKind::kFraction, true},      {"2", OptValueKind::kFraction, true},
      {"half", OptValueKind::kFraction, false},    {"1e999", OptValueKind::kFraction, false},
      {"nan", OptValueKind::kFraction, false},     {"0.5x", OptValueKind::kFraction, false},
      {"/tmp/out", OptValueKind::kText, true},     {"", OptValueKind::kText, false},
  };
  // EXPECT rather than ASSERT lets the later rows run after a failure; the quotes make an empty or
  // padded value visible in the message.
  for (const auto& c : cases) EXPECT_EQ(OptValueIs(c.value, c.kind), c.taken) << "\"" << c.value << "\"";
}

}  // namespace
