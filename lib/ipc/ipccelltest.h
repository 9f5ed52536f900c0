// A stand-in for a host's inet service in the IPC tests: a forked child on a
// loopback listener (a port the kernel chose) that takes one connection at a
// time, answers a first MSG_PROTOCOL as an accepting peer does, reads one
// request frame, reports it to the test and sends the answer the test's
// function gives.  Frames are written and read by hand (ipcprototest.h), so
// the stand-in depends on nothing of the IPC library under test and can
// answer in shapes no service of ours would.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cmn/msg/msgid.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipcprototest.h"

namespace ipt {

class InetStandIn {
 public:
  // `answer` maps a request body to the answer body; "" closes the
  // connection without an answer.  It runs in the child.  `program` is the
  // name the negotiation answer gives.
  explicit InetStandIn(std::function<std::string(const std::string&)> answer, const std::string& program = "inetd")
      : reports_{-1, -1}, peer_(nullptr) {
    if (listener_.fd() < 0 || pipe(reports_) != 0) return;
    int lfd = listener_.fd();
    int rfd = reports_[1];
    peer_ = new Peer([lfd, rfd, answer, program] {
      for (;;) {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) _exit(2);
        std::string request;
        bool got = ReadFrame(c, &request);
        if (got && Fields(request).size() > 0 && Fields(request)[0] == std::to_string(MSG_PROTOCOL)) {
          // The negotiation: accepted, plain, a GUID of its own.
          WriteFrame(c, ProtoBody(10, 100, 900, "100", program,
                                  "2 {guid=\"0a1b2c3d-4e5f-6789-abcd-ef0123456789\";}"));
          got = ReadFrame(c, &request);
        }
        if (got) {
          WriteFrame(rfd, request);
          std::string reply = answer(request);
          if (!reply.empty() && WriteFrame(c, reply)) {
            // Wait for the client's close, so that it reads the answer first.
            char rest[64];
            while (read(c, rest, sizeof rest) > 0) {
            }
          }
        }
        close(c);
      }
    });
    close(reports_[1]);
    reports_[1] = -1;
    listener_.Close();  // the child listens
  }
  ~InetStandIn() {
    delete peer_;
    if (reports_[0] >= 0) close(reports_[0]);
  }
  InetStandIn(const InetStandIn&) = delete;
  InetStandIn& operator=(const InetStandIn&) = delete;

  bool started() const { return peer_ != nullptr && peer_->started(); }
  int port() const { return port_; }
  // The id and fields of the next request the stand-in got; empty when none
  // came within 10 seconds.
  std::vector<std::string> NextRequest() {
    std::string body;
    return ReadFrame(reports_[0], &body, 10000) ? Fields(body) : std::vector<std::string>{};
  }

 private:
  Listener listener_;
  int port_ = listener_.port();
  int reports_[2];
  Peer* peer_;
};

}  // namespace ipt
