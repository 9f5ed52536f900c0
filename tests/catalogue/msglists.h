// Every message list of the project as one table: each list file (*.def)
// included once (scripts/check-messages.py checks that none is missing).
#pragma once

#include <vector>

// One listed message: its set and number, its name, the kinds of its
// arguments (cmn/core/catsets.h) and the list file it comes from.
struct ListedMessage {
  int set;
  int number;
  const char* name;
  const char* kinds;
  const char* list;
};

// The messages of every list, list by list in list order.
const std::vector<ListedMessage>& ListedMessages();
