// The security configuration of a context: the client and server
// configuration files in the Variant text notation, each with the file state
// it was last read with, and the cache of peer types.
//
// Each IpcInstance holds one Sconfig (field `sconfig`).  Every part of the
// record is empty (undefined documents, zero stat, empty path, empty cache)
// until the configuration is first read; the readers and the peer-type
// decision come with the configuration files' module.
#pragma once

#include <cstdint>

#include "cmn/container/hash.h"
#include "cmn/core/varrec.h"
#include "cmn/os/zr4file.h"

// One configuration file.
struct ConfigDoc {
  Variant doc;     // the file's content, a keyed list; undefined when not loaded
  ZR4_STAT stat;   // the file's state when it was last read; zero when not read
  char path[1024]; // the full path once known
};

struct Sconfig {
  ConfigDoc client;   // the client configuration
  ConfigDoc server;   // the server configuration (per-host exceptions)
  hash_t peerCache;   // host name (heap copy, owned) -> peer type
  int64_t cacheTime;  // seconds of the last reset of peerCache, 0 = never
};
