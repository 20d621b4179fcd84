// The engine behind one process-wide recorder, as its C face's contract says.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "pelcor/acquisition_engine.h"
#include "pelcor_recorder.h"
#include "pelcorio.h"

namespace {

constexpr int kUnits = pelcor::AcquisitionEngine::kUnits;
constexpr int kChannels = 3;
constexpr int16_t kFiledIds = 16;         // Pelcor_Chk answers for IDs 0..15
constexpr std::size_t kTakeChunk = 4096;  // captures moved per engine call

// Open and Close hold it exclusively, every other call shared: a call in progress keeps the engine
// alive, and Close waits for it.
std::shared_mutex g_mu;
std::unique_ptr<pelcor::AcquisitionEngine> g_engine;

// The kit files the units plugged in at the start from its own thread, one after another, a moment
// after Pelcor_Load: the set is taken as complete once it has stood still this long.
constexpr auto kUnitsSettle = std::chrono::milliseconds(300);
constexpr auto kUnitsWait = std::chrono::seconds(3);

uint16_t FiledUnits() {
  uint16_t bits = 0;
  for (int16_t id = 0; id < kFiledIds; ++id) {
    if (Pelcor_Chk(id) == PELCOR_OK) bits = static_cast<uint16_t>(bits | (1u << id));
  }
  return bits;
}

void WaitForUnitsToSettle() {
  uint16_t present = FiledUnits();
  auto changed = std::chrono::steady_clock::now();
  const auto deadline = changed + kUnitsWait;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint16_t now_present = FiledUnits();
    const auto now = std::chrono::steady_clock::now();
    if (now_present != present) {
      present = now_present;
      changed = now;
    } else if (now - changed >= kUnitsSettle || now >= deadline) {
      return;
    }
  }
}

// The checks every channel function makes before its own, in the contract's order.
PelcorResult CheckChannel(int16_t unit_id, int8_t channel) {
  if (!g_engine) return PELCOR_REC_NOT_OPEN;
  if (unit_id < 0 || unit_id >= kUnits) return PELCOR_BAD_UNIT_ID;
  if (channel < 0 || channel >= kChannels) return PELCOR_BAD_PARAMETER;
  return PELCOR_OK;
}

}  // namespace

extern "C" {

PelcorResult PelcorRec_Open(int32_t queue_capacity) {
  std::unique_lock lock(g_mu);
  if (g_engine) return PELCOR_REC_ALREADY_OPEN;
  if (queue_capacity < 0) return PELCOR_BAD_PARAMETER;
  Pelcor_Load();
  if (Pelcor_Chk(0) == PELCOR_NO_DRIVER) {
    Pelcor_Unload();
    return PELCOR_NO_DRIVER;
  }
  WaitForUnitsToSettle();
  pelcor::EngineOptions options;
  if (queue_capacity > 0) options.queue_capacity = static_cast<std::size_t>(queue_capacity);
  g_engine = std::make_unique<pelcor::AcquisitionEngine>(pelcor::LinkedLibraryCalls(), options);
  return PELCOR_OK;
}

void PelcorRec_Close(void) {
  std::unique_lock lock(g_mu);
  if (!g_engine) return;
  for (int16_t unit = 0; unit < kUnits; ++unit) {
    for (int8_t channel = 0; channel < kChannels; ++channel) {
      // A unit that cannot take the stop any more (pulled out) has nothing left to stop.
      if (g_engine->Status(unit, channel).acquiring) (void)g_engine->Stop(unit, channel, false);
    }
  }
  g_engine.reset();  // its threads end before the connection does
  Pelcor_Unload();
}

PelcorResult PelcorRec_Units(uint16_t* present) {
  std::shared_lock lock(g_mu);
  if (!g_engine) return PELCOR_REC_NOT_OPEN;
  if (present == nullptr) return PELCOR_BAD_PARAMETER;
  *present = FiledUnits();
  return PELCOR_OK;
}

PelcorResult PelcorRec_Start(int16_t unit_id, int8_t channel, int8_t edge, int8_t divider,
                             int8_t base_timer) {
  std::shared_lock lock(g_mu);
  if (!g_engine) return PELCOR_REC_NOT_OPEN;
  // The library's own checks decide the rest, in its order.
  return g_engine->Start(unit_id, channel, pelcor::ChannelSetup{edge, divider, base_timer});
}

PelcorResult PelcorRec_Stop(int16_t unit_id, int8_t channel) {
  std::shared_lock lock(g_mu);
  if (!g_engine) return PELCOR_REC_NOT_OPEN;
  return g_engine->Stop(unit_id, channel, true);
}

PelcorResult PelcorRec_Take(int16_t unit_id, int8_t channel, uint32_t* timers, uint8_t* overflow,
                            int32_t room, int32_t* taken) {
  std::shared_lock lock(g_mu);
  if (const PelcorResult check = CheckChannel(unit_id, channel); check != PELCOR_OK) return check;
  if (timers == nullptr || overflow == nullptr || taken == nullptr || room < 0) return PELCOR_BAD_PARAMETER;

  // Read before taking: once a failure has ended the channel nothing more is queued, so every
  // capture made before it is in the queue now.
  const pelcor::ChannelStatus before = g_engine->Status(unit_id, channel);
  const PelcorResult ended = before.error != PELCOR_OK ? before.error : before.drain_error;

  std::size_t moved = 0;
  pelcor::Capture chunk[kTakeChunk];
  while (moved < static_cast<std::size_t>(room)) {
    const std::size_t want = std::min(kTakeChunk, static_cast<std::size_t>(room) - moved);
    const std::size_t n = g_engine->Take(unit_id, channel, chunk, want);
    for (std::size_t i = 0; i < n; ++i) {
      timers[moved + i] = chunk[i].timer;
      overflow[moved + i] = chunk[i].overflow ? 1 : 0;
    }
    moved += n;
    if (n < want) break;
  }
  *taken = static_cast<int32_t>(moved);
  if (ended != PELCOR_OK && g_engine->Status(unit_id, channel).queued == 0) return ended;
  return PELCOR_OK;
}

PelcorResult PelcorRec_Status(int16_t unit_id, int8_t channel, PelcorRecStatus* status) {
  std::shared_lock lock(g_mu);
  if (const PelcorResult check = CheckChannel(unit_id, channel); check != PELCOR_OK) return check;
  if (status == nullptr) return PELCOR_BAD_PARAMETER;
  const pelcor::ChannelStatus s = g_engine->Status(unit_id, channel);
  *status = PelcorRecStatus{s.captures,      s.overflow_marks, s.fifo_full_visits,
                            s.queue_dropped, s.queued,         s.acquiring ? 1 : 0,
                            s.fifo_count,    s.error,          s.drain_error};
  return PELCOR_OK;
}

}  // extern "C"
