// The table of every listed message (msglists.h): each list file included
// once, its NLS_SET giving the set of the entries that follow it.
#include "msglists.h"

namespace {

// A list file as rows: its set first (number -1), then its messages.
struct Row {
  int set;
  int number;
  const char* name;
  const char* kinds;
};

#define NLS_SET(name, set) {set, -1, #name, ""},
#define NLS_MSG(name, number, kinds) {0, number, #name, kinds},

const Row k11[] = {
#include "cmn/core/msg11.def"
};
const Row k12[] = {
#include "cmn/core/msg12.def"
};
const Row k30[] = {
#include "cmn/core/msg30.def"
};
const Row k61[] = {
#include "cmn/core/msg61.def"
};
const Row k80[] = {
#include "cmn/core/msg80.def"
};
const Row k149[] = {
#include "cmn/core/msg149.def"
};
const Row k81[] = {
#include "shared/bdamsg.def"
};
const Row k84[] = {
#include "rda/rdamsg.def"
};
const Row k85[] = {
#include "rda/dvrsmsg.def"
};

#undef NLS_SET
#undef NLS_MSG

template <int N>
void Add(std::vector<ListedMessage>* out, const char* file, const Row (&rows)[N]) {
  for (int i = 1; i < N; i++) out->push_back(ListedMessage{rows[0].set, rows[i].number, rows[i].name, rows[i].kinds, file});
}

}  // namespace

const std::vector<ListedMessage>& ListedMessages() {
  static const std::vector<ListedMessage> all = [] {
    std::vector<ListedMessage> out;
    Add(&out, "lib/cmn/core/msg11.def", k11);
    Add(&out, "lib/cmn/core/msg12.def", k12);
    Add(&out, "lib/cmn/core/msg30.def", k30);
    Add(&out, "lib/cmn/core/msg61.def", k61);
    Add(&out, "lib/cmn/core/msg80.def", k80);
    Add(&out, "lib/cmn/core/msg149.def", k149);
    Add(&out, "da/shared/bdamsg.def", k81);
    Add(&out, "da/rda/rdamsg.def", k84);
    Add(&out, "da/rda/dvrsmsg.def", k85);
    return out;
  }();
  return all;
}
