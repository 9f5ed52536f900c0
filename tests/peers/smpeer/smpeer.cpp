// smpeer: the test session manager, a program on the project's own IPC
// library that plays the session manager's side for the agents and the
// disk-agent library.  Grown from the general peer ipcpeer: it listens (the
// reconnect address an agent is given with -lport), takes connections,
// starts an agent when asked, and reports every event on its standard
// output; a test scripts it through its standard input.
//
// Usage: smpeer [-port WORD] [-answer ID] [-log DIR] [-debug RANGES] [-tcp]
//               [-reconnect] [-stop-after FILE [-stop-prefix TEXT]]
//               [-- PROGRAM ARGS...]
//
//   -port    port word to listen on (default 0x20000: loopback only, the
//            kernel chooses the port); decimal or 0x-hexadecimal
//   -answer  the id that answers MSG_RECONNECT (default 67,
//            MSG_RECONNECTED; 0: no answer; -1: the connection is dropped)
//   -log     folder of the shared logs (debug.log)
//   -debug   trace ranges
//   -stop-after   the agent gets MSG_STOP (once) when FILE was closed after
//            writing (inotify close-write: a relay child's output file), or,
//            with -stop-prefix, as soon as FILE holds a line that is TEXT or
//            begins with TEXT and a blank (a media agent's log noting the
//            agent's own MSG_STOP).  So
//            a backup agent waiting for the session manager's stop gets it
//            when its data are complete, never after a guessed time.
//   -tcp     the agent's connection is a loopback TCP connection (its peer
//            host is then this host) instead of a socket pair
//   -reconnect  the agent's connection is the passive end of a transport
//            reconnect, as a session manager hands it over: it gets a GUID,
//            and the agent gets that GUID with this port as its reconnect
//            target (ZR4ATTACHED_HANDLE_METADATA); the listen negotiates
//            protocol information, so a connection that presents the GUID
//            of a connection held here takes it over ("reconnected H"), and
//            one whose connection this program has closed (in order or on
//            request) is refused ("refused").  A connection of its that
//            breaks (a reset, an end inside a message) is kept, as a session
//            manager keeps it, waiting for the agent to come back ("broken
//            H"), until its reconnect time (ZR4RECONNECT_RETRY, 1200 s) has
//            passed: then it is closed ("failed H").
//   --       the agent: started in a session of its own with one end of a
//            socket pair on its standard input and output, the other end
//            a handle here (as the real session manager starts agents)
//
// Lines are fields separated by tabs; a field's backslash, tab and newline
// travel as "\\", "\t" and "\n".
//
// Standard output, one line per event, flushed:
//   port N                  listening on port N (first line)
//   agent H PID             the agent started; its connection is handle H
//   connect H               a connection came in as handle H (negotiated
//                           when the peer negotiates)
//   reconnected H           with -reconnect: the agent came back and took
//                           its handle H over
//   refused                 a new connection failed its negotiation
//   message H ID F1 F2 ...  a message received on H, with its fields
//   piece H LEN CRC         a raw piece received on H after a
//                           MSG_DRCOLLECTION header (191: type, piece size,
//                           file size), with its length and CRC-32 (hex)
//   sent H ID               a message went out on H (scripted or an answer)
//   offered H RESULT        a protocol offer ended: "final" when the peer's
//                           last answer carried final flag 2, else "open"
//   dropped H / closed H    H was dropped on request / closed by the peer
//                           (or, without reconnect, broken)
//   broken H                with -reconnect: H broke; it waits for the agent
//   failed H                with -reconnect: H broke and the agent did not
//                           come back within its reconnect time: closed
//   ended H                 H was closed in order on request
//   exit PID CODE           the agent ended (CODE -1: by a signal)
//   stopped H               the -stop-after condition sent MSG_STOP on H
//   error TEXT              a command could not be carried out
//
// Standard input, one command per line, carried out in order:
//   send H ID F1 F2 ...     sends a string message
//   offer H L1 L2 ...       offers protocol levels with MSG_PROTOCOL: level
//                           L1 first, the next after each answer that is not
//                           final; an offer "L/F" carries flags F instead of
//                           2 (accepted).  Later commands wait until it ends.
//   drop H                  closes H at once (the peer sees a reset)
//   cut H                   breaks the connection under H as a broken path
//                           does (both ends see a reset); H stays a handle
//                           here, for the library to decide on
//   close H                 closes H in order (the peer sees the end of
//                           the stream, as when the session ends)
//   hold H N                H's next N messages are read and reported, then
//                           H is read no more (its receive buffer made
//                           small), so that what its peer writes after them
//                           stays unread, until H is closed or dropped
//   answer ID               the id that answers MSG_RECONNECT from now on
//                           (as -answer)
//   exit                    ends the program (also at the end of input)
//   key ENTITY KEYID STOREID KEY [TYPE FLAG]
//                           puts a key into the key store: KEYID, STOREID and
//                           KEY are hexadecimal texts, taken as they are (a
//                           key of any length can be served); TYPE and FLAG
//                           default to 1 and 0.  The key becomes ENTITY's key
//                           (ENTITY "" : reachable by key id only).
//   keymissing CODE         the error for a key that is not in the store
//                           (default 1005)
//   keycreate CODE          0 (default): MSG_KEYCREATE makes a new key for the
//                           entity; else it is answered with error CODE
//   keys on|off             whether the key store answers key requests
//                           (default on; off leaves them to scripted sends)
//
// Answers without a command: MSG_RECONNECT (66) gets the answer id with no
// fields; MSG_PROTOCOL from a peer outside an offer gets MSG_PROTOCOL with
// level 100, final.  The key store answers MSG_KEYRANDBYTES (1123) with
// 1124 and that many random bytes in hexadecimal, MSG_KEYGET (1116) by entity
// (fields 0 1 3 ENTITY "" "") or by key id (0 2 3 "" KEYID STOREID) and
// MSG_KEYCREATE (1112: 3 OWNER ENTITY TEXT) with 1117 (KEYID STOREID TYPE FLAG
// KEY), or with MSG_RESULT carrying an error in the error-transfer form (code,
// severity and info, function, system error text).  Nothing else is ever sent
// unasked, so a data flow only sees what the test scripted.  Keys never
// appear in the event lines: a "sent" line names the id only.  Exit code 0,
// 2 for bad arguments, 3 when IPC or the listen cannot start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmn/app/cmninit.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/product.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/text/crc.h"
#include "ipc/ipc.h"
#include "smline.h"
#include "peermsg.h"

namespace {

static const char rcsid[] = "$Id: /src/tests/peers/smpeer/smpeer.cpp#1 $";

// Time a new connection has for its protocol-information exchange.
const int kNegotiationSeconds = 5;

struct Options {
  int portWord = (int)IPC_PORT_LOOPBACK;
  int answer = MSG_RECONNECTED;
  std::string log;
  std::string debug;
  std::vector<std::string> agent;
  std::string stopAfter;   // -stop-after
  std::string stopPrefix;  // -stop-prefix
  bool tcp = false;        // -tcp
  bool reconnect = false;  // -reconnect
};

// A protocol offer in progress on one connection.
struct Offer {
  std::vector<std::string> levels;  // "L" or "L/F"
  size_t next = 0;                  // the offer to send next
};

// Key message ids (the key store's part of the protocol).
const int kKeyCreate = 1112;
const int kKeyGet = 1116;
const int kKeyReply = 1117;
const int kKeyRandBytes = 1123;
const int kKeyRandReply = 1124;
// The header of a recovery file whose raw pieces follow.
const int kDrCollection = 191;
// Errors the key store answers with; severity major, as a session manager
// reports a failed key request.
const int kErrNoKey = 1005;
const int kErrBadRequest = 1007;
const int kKeyErrorSeverity = 2;
// Most random bytes one request gets.
const int kRandMax = 4096;

struct Key {
  std::string keyId, storeId, key;  // hexadecimal texts, as stored
  std::string type = "1", flag = "0";
};

// The key store: keys by entity (the entity's current key) and by key id
// and key-store id (every key ever stored or made).
struct KeyStore {
  bool on = true;
  int missing = kErrNoKey;  // error for a key not in the store
  int create = 0;           // 0: MSG_KEYCREATE makes keys; else its error
  std::map<std::string, Key> byEntity;
  std::map<std::string, Key> byId;  // upper-case "KEYID STOREID"
};

struct State {
  Options o;
  KeyStore keys;
  std::vector<int> handles;
  std::map<int, Offer> offers;  // at most one at a time; commands wait for it
  pid_t agentPid = -1;
  std::string input;            // command bytes not yet a whole line
  bool inputOpen = true;
  bool quit = false;
  int agentHandle = -1;
  int notify = -1;        // inotify descriptor of -stop-after, -1 when none
  bool stopSent = false;
  std::map<int, long long> pieces;  // raw pieces still to come, by handle
  std::map<int, long long> held;    // messages still read before a hold, by handle
  std::set<int> broken;             // reconnect handles reported broken, waiting for their peer
};

void Say(const std::vector<std::string>& fields) {
  fputs((sm::JoinLine(fields) + "\n").c_str(), stdout);
  fflush(stdout);
}

int Usage() {
  fprintf(stderr,
          "usage: smpeer [-port WORD] [-answer ID] [-log DIR] [-debug RANGES] [-tcp] [-reconnect] "
          "[-stop-after FILE [-stop-prefix TEXT]] [-- PROGRAM ARGS...]\n");
  return 2;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      o->agent.assign(argv + i + 1, argv + argc);
      return !o->agent.empty();
    }
    if (a == "-tcp") {
      o->tcp = true;
      continue;
    }
    if (a == "-reconnect") {
      o->reconnect = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "-port") {
      o->portWord = (int)strtol(v, nullptr, 0);
    } else if (a == "-answer") {
      o->answer = atoi(v);
    } else if (a == "-log") {
      o->log = v;
    } else if (a == "-debug") {
      o->debug = v;
    } else if (a == "-stop-after") {
      o->stopAfter = v;
    } else if (a == "-stop-prefix") {
      o->stopPrefix = v;
    } else {
      return false;
    }
  }
  return true;
}

void SetPath(char* path, const std::string& value) { snprintf(path, 1024, "%s", value.c_str()); }

// Sends a message with `id` and `fields` on `handle`; reports "sent".
bool Send(int handle, int id, const std::vector<std::string>& fields) {
  if (!peers::SendFields(handle, id, fields)) {
    ErhClear(rcsid, __LINE__);
    Say({"error", "send failed on " + std::to_string(handle)});
    return false;
  }
  Say({"sent", std::to_string(handle), std::to_string(id)});
  return true;
}

// MSG_PROTOCOL with a level and flags: level, levelMax, version, build,
// program, and the flags followed by one blank (no key list).
bool SendProtocol(int handle, int level, int flags) {
  return Send(handle, MSG_PROTOCOL,
              {std::to_string(level), "100", "900", bldNoStr, CmnGetProgName(), std::to_string(flags) + " "});
}

// Sends the next offer of `handle`'s protocol offer; false when none is left.
bool SendOffer(int handle, Offer* offer) {
  if (offer->next >= offer->levels.size()) return false;
  const std::string& spec = offer->levels[offer->next++];
  size_t slash = spec.find('/');
  int flags = slash == std::string::npos ? 2 : atoi(spec.c_str() + slash + 1);
  return SendProtocol(handle, atoi(spec.c_str()), flags);
}

void Forget(State* s, int handle) {
  for (size_t i = 0; i < s->handles.size(); i++) {
    if (s->handles[i] == handle) s->handles.erase(s->handles.begin() + (long)i);
  }
  s->held.erase(handle);
  s->broken.erase(handle);
  if (s->offers.erase(handle) != 0) Say({"offered", std::to_string(handle), "open"});
}

// Closes `handle` at once with a reset (linger 0), as a broken connection
// looks to the agent.
void Drop(State* s, int handle) {
  struct linger off = {1, 0};
  setsockopt(IpcGetReadSocket(handle), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  IpcCloseConnection(handle);
  ErhClear(rcsid, __LINE__);
  Forget(s, handle);
  Say({"dropped", std::to_string(handle)});
}

// Closes `handle` in order: the agent reads the end of the stream.
void CloseInOrder(State* s, int handle) {
  IpcCloseConnection(handle);
  ErhClear(rcsid, __LINE__);
  Forget(s, handle);
  Say({"ended", std::to_string(handle)});
}

std::string Upper(std::string text) {
  for (char& c : text) c = (char)toupper((unsigned char)c);
  return text;
}

std::string IdOf(const std::string& keyId, const std::string& storeId) { return Upper(keyId) + " " + Upper(storeId); }

void Store(KeyStore* k, const std::string& entity, const Key& key) {
  if (!entity.empty()) k->byEntity[entity] = key;
  k->byId[IdOf(key.keyId, key.storeId)] = key;
}

// `n` random bytes as upper-case hexadecimal text.
std::string RandomHex(int n) {
  std::string bytes((size_t)n, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = getrandom(&bytes[done], bytes.size() - done, 0);
    if (r <= 0) break;
    done += (size_t)r;
  }
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// MSG_RESULT with `code` in the error-transfer form.
void KeyError(int handle, int code, const std::string& info) {
  Send(handle, MSG_RESULT, {std::to_string(code), std::to_string(kKeyErrorSeverity) + " " + info, "smpeer key store", ""});
}

void KeyReply(int handle, const Key& key) { Send(handle, kKeyReply, {key.keyId, key.storeId, key.type, key.flag, key.key}); }

// Answers a key request; false when `id` is none.
bool AnswerKey(State* s, int handle, int id, const std::vector<std::string>& f) {
  KeyStore* k = &s->keys;
  if (!k->on || (id != kKeyRandBytes && id != kKeyGet && id != kKeyCreate)) return false;
  if (id == kKeyRandBytes) {
    int n = f.size() == 2 ? atoi(f[1].c_str()) : -1;
    if (n <= 0 || n > kRandMax) {
      KeyError(handle, kErrBadRequest, "bad random-bytes request");
    } else {
      Send(handle, kKeyRandReply, {RandomHex(n)});
    }
    return true;
  }
  if (id == kKeyGet) {
    bool byEntity = f.size() == 6 && f[1] == "1";
    bool byId = f.size() == 6 && f[1] == "2";
    if (!byEntity && !byId) {
      KeyError(handle, kErrBadRequest, "bad key request");
      return true;
    }
    const std::map<std::string, Key>& map = byEntity ? k->byEntity : k->byId;
    auto it = map.find(byEntity ? f[3] : IdOf(f[4], f[5]));
    if (it == map.end()) {
      KeyError(handle, k->missing, "no such key");
    } else {
      KeyReply(handle, it->second);
    }
    return true;
  }
  if (f.size() != 4 || f[2].empty()) {
    KeyError(handle, kErrBadRequest, "bad key-creation request");
  } else if (k->create != 0) {
    KeyError(handle, k->create, "key creation refused");
  } else {
    Key key;
    key.keyId = RandomHex(16);
    key.storeId = RandomHex(16);
    key.key = RandomHex(32);
    Store(k, f[2], key);
    KeyReply(handle, key);
  }
  return true;
}

// Answers what needs an answer after `id` with `fields` came on `handle`.
void Answer(State* s, int handle, int id, const std::vector<std::string>& fields) {
  if (AnswerKey(s, handle, id, fields)) return;
  if (id == MSG_RECONNECT) {
    if (s->o.answer > 0) Send(handle, s->o.answer, {});
    if (s->o.answer < 0) Drop(s, handle);
    return;
  }
  if (id != MSG_PROTOCOL) return;
  auto it = s->offers.find(handle);
  if (it == s->offers.end()) {
    SendProtocol(handle, 100, 2);
    return;
  }
  // An answer in an offer: final flag 2 in its sixth field ends it.
  bool final = fields.size() >= 6 && atoi(fields[5].c_str()) == 2;
  if (final || !SendOffer(handle, &it->second)) {
    s->offers.erase(it);
    Say({"offered", std::to_string(handle), final ? "final" : "open"});
  }
}

// Receives and reports one raw piece of a recovery-file transfer.
bool ReceivePiece(State* s, int handle) {
  static std::vector<char> buffer(1 << 20);
  int n = IpcReceiveDataBase(handle, buffer.data(), (int)buffer.size());
  if (n <= 0) {
    ErhClear(rcsid, __LINE__);
    return false;
  }
  s->pieces[handle]--;
  char crc[16];
  snprintf(crc, sizeof crc, "%08x", CmnGenerateCRC(buffer.data(), (size_t)n));
  Say({"piece", std::to_string(handle), std::to_string(n), crc});
  return true;
}

// Receives and reports one message of `handle`; false when it closed.
bool Receive(State* s, int handle) {
  if (s->pieces[handle] > 0) return ReceivePiece(s, handle);
  int n = IpcReceiveStrMsg(handle);
  if (n <= 0) {
    ErhClear(rcsid, __LINE__);
    return false;
  }
  std::vector<std::string> fields;
  int id = peers::ParseFields(IpcGetRecvStrMsg(handle), n, &fields);
  std::vector<std::string> line = {"message", std::to_string(handle), std::to_string(id)};
  line.insert(line.end(), fields.begin(), fields.end());
  Say(line);
  auto hold = s->held.find(handle);
  if (hold != s->held.end() && hold->second > 0) hold->second--;
  if (id == kDrCollection && fields.size() == 3) {
    long long piece = atoll(fields[1].c_str()), size = atoll(fields[2].c_str());
    s->pieces[handle] = piece > 0 && size > 0 ? (size + piece - 1) / piece : 0;
  }
  Answer(s, handle, id, fields);
  return true;
}

// Whether `handle` is read no more (hold).
bool Held(const State* s, int handle) {
  auto hold = s->held.find(handle);
  return hold != s->held.end() && hold->second <= 0;
}

bool Known(const State* s, int handle) {
  for (int h : s->handles) {
    if (h == handle) return true;
  }
  return false;
}

// Carries out one command line.
void Command(State* s, const std::string& text) {
  if (text.empty()) return;
  std::vector<std::string> c = sm::SplitLine(text);
  if (c[0] == "exit") {
    s->quit = true;
    return;
  }
  if (c[0] == "answer" && c.size() == 2) {
    s->o.answer = atoi(c[1].c_str());
    return;
  }
  if (c[0] == "key" && (c.size() == 5 || c.size() == 7)) {
    Key key;
    key.keyId = c[2];
    key.storeId = c[3];
    key.key = c[4];
    if (c.size() == 7) {
      key.type = c[5];
      key.flag = c[6];
    }
    Store(&s->keys, c[1], key);
    return;
  }
  if (c[0] == "keymissing" && c.size() == 2) {
    s->keys.missing = atoi(c[1].c_str());
    return;
  }
  if (c[0] == "keycreate" && c.size() == 2) {
    s->keys.create = atoi(c[1].c_str());
    return;
  }
  if (c[0] == "keys" && c.size() == 2 && (c[1] == "on" || c[1] == "off")) {
    s->keys.on = c[1] == "on";
    return;
  }
  int h = c.size() >= 2 ? atoi(c[1].c_str()) : -1;
  if (!Known(s, h)) {
    Say({"error", "no connection in: " + text});
    return;
  }
  if (c[0] == "send" && c.size() >= 3) {
    Send(h, atoi(c[2].c_str()), std::vector<std::string>(c.begin() + 3, c.end()));
  } else if (c[0] == "offer" && c.size() >= 3) {
    Offer& offer = s->offers[h];
    offer.levels.assign(c.begin() + 2, c.end());
    if (!SendOffer(h, &offer)) Forget(s, h);
  } else if (c[0] == "drop" && c.size() == 2) {
    Drop(s, h);
  } else if (c[0] == "cut" && c.size() == 2) {
    peers::BreakConnection(IpcGetReadSocket(h));
  } else if (c[0] == "close" && c.size() == 2) {
    CloseInOrder(s, h);
  } else if (c[0] == "hold" && c.size() == 3) {
    s->held[h] = atoll(c[2].c_str());
    int small = 4096;
    setsockopt(IpcGetReadSocket(h), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  } else {
    Say({"error", "bad command: " + text});
  }
}

// Carries out the whole command lines read so far, stopping at an offer.
void Commands(State* s) {
  size_t nl;
  while (s->offers.empty() && !s->quit && (nl = s->input.find('\n')) != std::string::npos) {
    std::string line = s->input.substr(0, nl);
    s->input.erase(0, nl + 1);
    Command(s, line);
  }
  if (!s->inputOpen && s->offers.empty() && s->input.find('\n') == std::string::npos) s->quit = true;
}

// The folder and the name of a path.
std::pair<std::string, std::string> Split(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// True when the -stop-after file holds a line that is the prefix, or begins
// with it and a blank.
bool FileHasLine(const State* s) {
  FILE* f = fopen(s->o.stopAfter.c_str(), "re");
  if (f == nullptr) return false;
  bool found = false;
  char line[4096];
  size_t n = s->o.stopPrefix.size();
  while (!found && fgets(line, sizeof line, f) != nullptr)
    found = strncmp(line, s->o.stopPrefix.c_str(), n) == 0 && (line[n] == '\0' || line[n] == '\n' || line[n] == ' ');
  fclose(f);
  return found;
}

void SendStop(State* s) {
  if (s->stopSent || s->agentHandle < 0) return;
  s->stopSent = true;
  if (Send(s->agentHandle, MSG_STOP, {})) Say({"stopped", std::to_string(s->agentHandle)});
}

// Starts watching the folder of the -stop-after file.
bool StartWatch(State* s) {
  if (s->o.stopAfter.empty()) return true;
  s->notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->notify < 0) return false;
  uint32_t mask = s->o.stopPrefix.empty() ? IN_CLOSE_WRITE : (IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
  return inotify_add_watch(s->notify, Split(s->o.stopAfter).first.c_str(), mask) >= 0;
}

// Reads the pending inotify events; sends the stop when the condition holds.
void Watch(State* s) {
  alignas(struct inotify_event) char buf[4096];
  std::string name = Split(s->o.stopAfter).second;
  bool seen = false;
  for (;;) {
    ssize_t n = read(s->notify, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buf + off);
      if (e->len > 0 && name == e->name) seen = true;
      off += (ssize_t)sizeof(struct inotify_event) + e->len;
    }
  }
  if (seen && (s->o.stopPrefix.empty() || FileHasLine(s))) SendStop(s);
}

// A connected loopback TCP pair: sv[0] the accepted end, sv[1] the
// connecting one.
bool TcpPair(int sv[2]) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = l >= 0 && bind(l, (struct sockaddr*)&a, sizeof a) == 0 && listen(l, 1) == 0 &&
            getsockname(l, (struct sockaddr*)&a, &len) == 0;
  sv[1] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && sv[1] >= 0 && connect(sv[1], (struct sockaddr*)&a, sizeof a) == 0;
  sv[0] = ok ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (l >= 0) close(l);
  return ok && sv[0] >= 0;
}

// With -reconnect: gives the agent's connection `h` a GUID and this
// program's listen port as the agent's reconnect target, puts them into the
// environment the agent inherits and makes `h` the passive end.
bool HandOverForReconnect(int h) {
  IpcEntry* e = IpcLookupEntry(h, "smpeer");
  if (e == nullptr) return false;
  CmnGenerateGuid(&e->guid, CMN_GUID_NO_PROGRAM);
  snprintf(e->reconHost, sizeof e->reconHost, "127.0.0.1");
  e->reconPort = IpcGetListenPort() & (int)IPC_PORT_MASK;
  return IpcExport(h, nullptr) == 0 && IpcEnableServerReconnect(h) == 0;
}

// Starts the agent in a session of its own on a socket pair.
bool StartAgent(State* s) {
  int sv[2];
  if (s->o.tcp ? !TcpPair(sv) : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // The handle is made first: with -reconnect the agent inherits its
  // hand-over text.
  int h = IpcAttachConnectionBase(sv[0], sv[0]);
  if (h < 0 || (s->o.reconnect && !HandOverForReconnect(h))) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setsid();
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    std::vector<char*> argv;
    for (std::string& a : s->o.agent) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(sv[1]);
  unsetenv(IPC_METADATA_ENV);
  s->agentPid = pid;
  s->agentHandle = h;
  s->handles.push_back(h);
  Say({"agent", std::to_string(h), std::to_string(pid)});
  return true;
}

void ReapAgent(State* s) {
  int status = 0;
  if (s->agentPid <= 0 || waitpid(s->agentPid, &status, WNOHANG) != s->agentPid) return;
  Say({"exit", std::to_string(s->agentPid), std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)});
  s->agentPid = -1;
}

// Accepts and negotiates one new connection on `listenSock` (a client that
// does not negotiate is taken as it is).
void Accept(State* s, int listenSock) {
  int h = IpcNewConnection(IpcPeekInstance(), listenSock);
  if (h >= 0) {
    int rc = SecIpcAcceptConnection(h, kNegotiationSeconds, nullptr, 0);
    if (rc < 0 && IpcIsValidHandle(h)) IpcCloseConnection(h);
    h = rc;
  }
  if (h < 0) {
    ErhClear(rcsid, __LINE__);
    Say({"refused"});
    return;
  }
  if (Known(s, h)) {
    // A connection held here taken over: what its peer lacks goes again.
    IpcResend(h);
    ErhClear(rcsid, __LINE__);
    s->broken.erase(h);
    Say({"reconnected", std::to_string(h)});
    return;
  }
  s->handles.push_back(h);
  Say({"connect", std::to_string(h)});
}

// Whether `handle` is a passive reconnect handle whose connection broke:
// the library waits for its peer to come back, and so does this program.
bool Waiting(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "smpeer");
  return e != nullptr && (e->reconFlags & (IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR)) ==
                             (IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_ERROR);
}

// Reports the handles that broke since, once each, and closes those whose
// peer did not come back within their reconnect time.
void WatchBroken(State* s) {
  std::vector<int> handles = s->handles;
  for (int h : handles) {
    if (!Waiting(h)) continue;
    if (s->broken.insert(h).second) Say({"broken", std::to_string(h)});
    IpcEntry* e = IpcLookupEntry(h, "smpeer");
    if ((int64_t)CmnTime() - e->reconErrorTime <= e->reconTimeout) continue;
    IpcCloseConnection(h);
    ErhClear(rcsid, __LINE__);
    Forget(s, h);
    if (h == s->agentHandle) s->agentHandle = -1;
    Say({"failed", std::to_string(h)});
  }
}

void ReadCommands(State* s) {
  char chunk[4096];
  ssize_t n = read(0, chunk, sizeof chunk);
  if (n > 0) {
    s->input.append(chunk, (size_t)n);
  } else {
    s->inputOpen = false;
  }
}

int Run(State* s) {
  IpcInstance* inst = IpcPeekInstance();
  while (!s->quit) {
    ReapAgent(s);
    Commands(s);
    if (s->quit) break;
    WatchBroken(s);
    // A message held as read-ahead is served first.
    int ready = -1;
    for (int h : s->handles) {
      IpcEntry* e = IpcLookupEntry(h, "smpeer");
      if (e != nullptr && e->peekSize > 0 && !Held(s, h)) ready = h;
    }
    if (ready < 0) {
      std::vector<struct pollfd> fds;
      fds.push_back({s->inputOpen ? 0 : -1, POLLIN, 0});
      fds.push_back({inst->listenSock4, POLLIN, 0});
      fds.push_back({inst->listenSock6, POLLIN, 0});
      fds.push_back({s->stopSent ? -1 : s->notify, POLLIN, 0});
      // A broken reconnect handle is not read until its peer is back.
      for (int h : s->handles) fds.push_back({Held(s, h) || Waiting(h) ? -1 : IpcGetReadSocket(h), POLLIN, 0});
      // The agent's end is noticed within a tenth of a second, the end of a
      // broken handle's reconnect time within a second.
      if (poll(fds.data(), fds.size(), s->agentPid > 0 ? 100 : !s->broken.empty() ? 1000 : -1) < 0) continue;
      // Commands written before a message arrived are carried out first;
      // the handles are polled again after them (a command may close one).
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        ReadCommands(s);
        Commands(s);
        if (s->quit) break;
        continue;
      }
      for (int i = 1; i < 3; i++) {
        if (fds[i].fd >= 0 && (fds[i].revents & POLLIN) != 0) Accept(s, fds[i].fd);
      }
      if (fds[3].fd >= 0 && (fds[3].revents & POLLIN) != 0) Watch(s);
      for (size_t i = 4; i < fds.size() && i - 4 < s->handles.size() && ready < 0; i++) {
        if (fds[i].revents != 0) ready = s->handles[i - 4];
      }
      if (ready >= 0 && IpcReconnectEnabled(ready) != 0) {
        // A reconnect handle reads ahead first: its acknowledgements are
        // consumed without a message to report (a receive would wait for
        // the next message).  One that broke waits for its peer, as the
        // library's passive end does: kept, not read until it is back.
        int got = IpcWaitForReadOnHandle(ready, 0);
        ErhClear(rcsid, __LINE__);
        if (got != ready) continue;
      }
    }
    if (ready >= 0 && !Receive(s, ready)) {
      // A reconnect handle that the receive found broken waits for its peer.
      if (Waiting(ready)) continue;
      IpcCloseConnection(ready);
      ErhClear(rcsid, __LINE__);
      Forget(s, ready);
      if (ready == s->agentHandle) s->agentHandle = -1;
      Say({"closed", std::to_string(ready)});
    }
  }
  if (s->agentPid > 0) {
    kill(s->agentPid, SIGKILL);
    waitpid(s->agentPid, nullptr, 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  State s;
  if (!ParseArgs(argc, argv, &s.o)) return Usage();
  if (!s.o.log.empty()) {
    SetPath(cmnPanLog, s.o.log);
    SetPath(cmnPanLogCM, s.o.log);
  }
  CmnInitA("smpeer", "", "", s.o.debug.c_str(), "", 0);
  if (IpcInit(0) == -1 || IpcAcceptConnections(s.o.portWord) != 0) {
    fprintf(stderr, "smpeer: IPC could not start listening\n");
    return 3;
  }
  Say({"port", std::to_string(IpcGetListenPort() & (int)IPC_PORT_MASK)});
  if (!StartWatch(&s)) {
    fprintf(stderr, "smpeer: the -stop-after file cannot be watched\n");
    return 3;
  }
  if (!s.o.agent.empty() && !StartAgent(&s)) {
    fprintf(stderr, "smpeer: the agent could not be started\n");
    return 3;
  }
  int rc = Run(&s);
  if (s.notify >= 0) close(s.notify);
  IpcTerminate();
  CmnExit();
  return rc;
}
