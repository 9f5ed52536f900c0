// Helpers of the protocol-information tests: string-message bodies written
// byte by byte (so a test states the wire form itself), raw frames on a
// descriptor, and the fields of a received body.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace ipt {

// The body of a string message: the id, a NUL, per field a blank, the text
// and a NUL, and one more NUL.
inline std::string MsgBody(int id, std::initializer_list<std::string> fields) {
  std::string body = std::to_string(id);
  body.push_back('\0');
  for (const std::string& f : fields) {
    body.push_back(' ');
    body += f;
    body.push_back('\0');
  }
  body.push_back('\0');
  return body;
}

// A MSG_PROTOCOL body with the six fields given.
inline std::string ProtoBody(int level, int levelMax, int version, const std::string& build,
                             const std::string& program, const std::string& last) {
  return MsgBody(267, {std::to_string(level), std::to_string(levelMax), std::to_string(version), build, program, last});
}

// Writes frames (each a big-endian length word and its body) with one
// write where the descriptor takes them; true when all went.
inline bool WriteFrames(int fd, std::initializer_list<std::string> bodies) {
  std::string frame;
  for (const std::string& body : bodies) {
    uint32_t n = htonl((uint32_t)body.size());
    frame.append(reinterpret_cast<const char*>(&n), 4);
    frame += body;
  }
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t w = write(fd, frame.data() + done, frame.size() - done);
    if (w <= 0) return false;
    done += (size_t)w;
  }
  return true;
}

// Writes one frame; true when all went.
inline bool WriteFrame(int fd, const std::string& body) { return WriteFrames(fd, {body}); }

// Reads exactly `n` bytes within `timeoutMs` per read; false on close,
// error or time-out.
inline bool ReadExact(int fd, char* out, size_t n, int timeoutMs) {
  size_t done = 0;
  while (done < n) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    ssize_t r = read(fd, out + done, n - done);
    if (r <= 0) return false;
    done += (size_t)r;
  }
  return true;
}

// Reads one frame's body into *body; false when none came whole.
inline bool ReadFrame(int fd, std::string* body, int timeoutMs = 5000) {
  uint32_t n = 0;
  if (!ReadExact(fd, reinterpret_cast<char*>(&n), 4, timeoutMs)) return false;
  body->assign(ntohl(n), '\0');
  return body->empty() || ReadExact(fd, &(*body)[0], body->size(), timeoutMs);
}

// The id and the fields of a body: [0] the id text, then each field.
inline std::vector<std::string> Fields(const std::string& body) {
  std::vector<std::string> out;
  size_t end = body.find('\0');
  if (end == std::string::npos) return out;
  out.push_back(body.substr(0, end));
  size_t pos = end + 1;
  while (pos < body.size() && body[pos] == ' ') {
    end = body.find('\0', pos + 1);
    if (end == std::string::npos) break;
    out.push_back(body.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return out;
}

}  // namespace ipt
