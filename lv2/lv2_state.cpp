// SPDX-License-Identifier: ISC
// Save and restore of the kept timbre (see lv2_state.h).
#include "lv2/lv2_state.h"

#include <lv2/atom/atom.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "instrument/table_transfer.h"
#include "lv2/lv2_plugin.h"

namespace morvel::lv2 {
namespace {

constexpr std::uint32_t kSavedFlags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;

Instrument* self(LV2_Handle handle) { return static_cast<Instrument*>(handle); }

// Called by the host on any thread, possibly while run() plays; stores the
// table and hold as run() last published them. Allocates nothing.
LV2_State_Status save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle,
                      std::uint32_t, const LV2_Feature* const*) {
  const Instrument& plugin = *self(instance);
  const StateUrids& urids = plugin.stateUrids();
  float table[kTableSize];
  bool hold = false;
  plugin.snapshot().read(table, hold);
  std::uint8_t bytes[kSavedTableBytes];
  encodeTable(table, bytes);
  LV2_State_Status status =
      store(handle, urids.table, bytes, sizeof bytes, urids.chunk, kSavedFlags);
  if (status != LV2_STATE_SUCCESS) {
    return status;
  }
  const std::int32_t held = hold ? 1 : 0;
  return store(handle, urids.hold, &held, sizeof held, urids.boolean, kSavedFlags);
}

// Called by the host on a non-real-time thread, never during run(). A table
// that is missing leaves the current one; one that is not a saved table is
// refused with a message in the host's log. Allocates nothing.
LV2_State_Status restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve,
                         LV2_State_Handle handle, std::uint32_t, const LV2_Feature* const*) {
  Instrument& plugin = *self(instance);
  const StateUrids& urids = plugin.stateUrids();
  LV2_State_Status status = LV2_STATE_SUCCESS;
  std::size_t size = 0;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  if (const void* value = retrieve(handle, urids.table, &size, &type, &flags)) {
    char message[160];
    if (type != urids.chunk || size != kSavedTableBytes) {
      std::snprintf(message, sizeof message,
                    "Morvel: the saved wavetable has %zu bytes of another type, not the %zu "
                    "bytes of %d entries; the current wavetable stays\n",
                    size, kSavedTableBytes, static_cast<int>(kTableSize));
      urids.logError(message);
      status = LV2_STATE_ERR_BAD_TYPE;
    } else {
      float table[kTableSize];
      decodeTable(static_cast<const std::uint8_t*>(value), table);
      if (tableIsFinite(table)) {
        plugin.restoreTable(table);
      } else {
        std::snprintf(message, sizeof message,
                      "Morvel: the saved wavetable holds a value that is not a finite number; "
                      "the current wavetable stays\n");
        urids.logError(message);
        status = LV2_STATE_ERR_UNKNOWN;
      }
    }
  }
  if (const void* value = retrieve(handle, urids.hold, &size, &type, &flags)) {
    if (type == urids.boolean && size == sizeof(std::int32_t)) {
      std::int32_t held = 0;
      std::memcpy(&held, value, sizeof held);
      plugin.restoreHold(held != 0);
    }
  }
  return status;
}

const LV2_State_Interface kStateInterface = {save, restore};

}  // namespace

void TableSnapshot::publish(const float* table, bool hold) {
  if (published_ && hold == lastHold_ && std::memcmp(last_, table, sizeof last_) == 0) {
    return;
  }
  published_ = true;
  std::memcpy(last_, table, sizeof last_);
  lastHold_ = hold;
  // The odd count is stored before any entry: each entry's release store
  // keeps it ahead, so a reader that sees a new entry sees the count changed.
  const std::uint32_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  for (int32 j = 0; j < kTableSize; ++j) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &table[j], sizeof bits);
    entries_[j].store(bits, std::memory_order_release);
  }
  hold_.store(hold, std::memory_order_release);
  sequence_.store(sequence + 2, std::memory_order_release);
}

void TableSnapshot::read(float* table, bool& hold) const {
  for (;;) {
    const std::uint32_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
      std::this_thread::yield();
      continue;
    }
    // Acquire loads: the count is read again after every entry.
    for (int32 j = 0; j < kTableSize; ++j) {
      const std::uint32_t bits = entries_[j].load(std::memory_order_acquire);
      std::memcpy(&table[j], &bits, sizeof bits);
    }
    hold = hold_.load(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) {
      return;
    }
  }
}

StateUrids::StateUrids(const LV2_URID_Map& map, const LV2_Log_Log* hostLog)
    : table(map.map(map.handle, kTableKeyUri)),
      hold(map.map(map.handle, kHoldKeyUri)),
      chunk(map.map(map.handle, LV2_ATOM__Chunk)),
      boolean(map.map(map.handle, LV2_ATOM__Bool)),
      error(map.map(map.handle, LV2_LOG__Error)),
      log(hostLog != nullptr && hostLog->printf != nullptr ? hostLog : nullptr) {}

void StateUrids::logError(const char* message) const {
  if (log != nullptr) {
    log->printf(log->handle, error, "%s", message);
  } else {
    std::fputs(message, stderr);
  }
}

const LV2_State_Interface* stateInterface() { return &kStateInterface; }

}  // namespace morvel::lv2
