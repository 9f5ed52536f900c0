// A test peer run as a program of its own, seen from the test: started with
// its arguments, fed through its standard input and read line by line from
// its standard output.  Killed and reaped when the object goes, if it still
// runs, also when the test fails.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace peers {

class PeerProgram {
 public:
  // Starts the program at `path` with `args`; `env` holds NAME=value
  // settings added to its environment.  pid() is -1 when it could not start.
  PeerProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~PeerProgram();
  PeerProgram(const PeerProgram&) = delete;
  PeerProgram& operator=(const PeerProgram&) = delete;

  // Writes `text` to the program's standard input.  False when it could not
  // be written whole (the program has gone).
  bool Write(const std::string& text);

  // The next line the program wrote (without its newline); "" when none
  // came within `ms` or the program closed its output.
  std::string Line(int ms = zt::kWaitMs);

  // The port of a first line "port N" (a blank or a tab before N); 0 when
  // the line did not come or is another one.
  int Port();

  // Waits for the end: the exit code, -1 after a signal.
  int Wait();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace peers
