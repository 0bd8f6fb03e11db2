// SPDX-License-Identifier: ISC
// The LV2 plug-in's kept timbre: its live wavetable and its hold state,
// saved with the host's session through the LV2 state interface and
// restored from it.
//
// The table is saved as an atom:Chunk of kSavedTableBytes (the entries'
// IEEE-754 bits, little-endian: the same bits on every machine, and text
// formats keep a chunk's bytes exactly), hold as an atom:Bool. A saved table
// of another size or type, or with an entry that is not finite, is refused
// with a message in the host's log, and the table stays as it is.
//
// save() may run on any thread while run() plays; run() and save() meet only
// in TableSnapshot below. restore() is an instantiation-class call, never
// made during run() (the plug-in does not offer thread-safe restore), and
// allocates nothing.
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <atomic>
#include <cstdint>

#include "instrument/sizes.h"

namespace morvel::lv2 {

// The state's keys.
inline constexpr char kTableKeyUri[] = "urn:vantrelmuskar:morvel#table";
inline constexpr char kHoldKeyUri[] = "urn:vantrelmuskar:morvel#hold";

// The table as run() last left it, for save() on another thread: a sequence
// lock over entries held as 32-bit atomics. The writer (run(), or restore()
// while nothing runs) never waits; the reader copies again when a write
// overlapped its copy.
class TableSnapshot {
public:
  // Audio thread, after each block; real-time safe: publishes `table` and
  // `hold` when either changed since the last time.
  void publish(const float* table, bool hold);
  // Any thread, concurrently with publish(): the latest table and hold.
  void read(float* table, bool& hold) const;

private:
  std::atomic<std::uint32_t> sequence_{0};  // odd while a write is under way
  std::atomic<std::uint32_t> entries_[kTableSize] = {};
  std::atomic<bool> hold_{false};
  // The writer's own copy of what it published last.
  float last_[kTableSize] = {};
  bool lastHold_ = false;
  bool published_ = false;
};

// The URIDs and the host's log that saving and restoring need, from
// instantiate's features.
struct StateUrids {
  LV2_URID table = 0;
  LV2_URID hold = 0;
  LV2_URID chunk = 0;
  LV2_URID boolean = 0;
  LV2_URID error = 0;
  const LV2_Log_Log* log = nullptr;  // null: messages go to standard error

  StateUrids() = default;
  // Non-real-time thread (instantiate).
  StateUrids(const LV2_URID_Map& map, const LV2_Log_Log* hostLog);
  // Writes one message to the host's log as an error (or to standard error).
  void logError(const char* message) const;
};

// What extension_data answers for LV2_STATE__interface.
const LV2_State_Interface* stateInterface();

}  // namespace morvel::lv2
