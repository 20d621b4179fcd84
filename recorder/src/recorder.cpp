// The engine behind one process-wide recorder, as its C face's contract says.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "pelcor/acquisition_engine.h"
#include "pelcor/result_text.h"
#include "pelcor_recorder.h"
#include "pelcorio.h"
#include "wdapi1021.h"

namespace {

constexpr int kUnits = pelcor::AcquisitionEngine::kUnits;
constexpr int kChannels = PELCOR_CHANNELS_PER_UNIT;
constexpr int16_t kFiledIds = PELCOR_UNIT_IDS;  // Pelcor_Chk answers for these IDs
constexpr std::size_t kTakeChunk = 4096;        // captures moved per engine call

static_assert(pelcor::kQueueNoMemory == PELCOR_REC_NO_MEMORY, "the engine's result is the recorder's");
static_assert(PELCOR_REC_QUEUE_DEFAULT == pelcor::kDefaultQueueCapacity,
              "the engine's default is the recorder's");

// Open and Close hold it exclusively, every other call shared: a call in progress keeps the engine
// alive, and Close waits for it. A waiting Close holds off new calls, so that callers who keep
// calling from several threads cannot keep it out.
class Gate {
 public:
  void lock() {
    std::unique_lock lock(mu_);
    ++closers_waiting_;
    cv_.wait(lock, [this] { return !exclusive_ && shared_ == 0; });
    --closers_waiting_;
    exclusive_ = true;
  }
  void unlock() {
    {
      std::lock_guard lock(mu_);
      exclusive_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !exclusive_ && closers_waiting_ == 0; });
    ++shared_;
  }
  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      last = --shared_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int shared_ = 0;
  int closers_waiting_ = 0;
  bool exclusive_ = false;
};

Gate g_mu;
std::unique_ptr<pelcor::AcquisitionEngine> g_engine;

uint16_t FiledUnits() {
  uint16_t bits = 0;
  for (int16_t id = 0; id < kFiledIds; ++id) {
    if (Pelcor_Chk(id) == PELCOR_OK) bits = static_cast<uint16_t>(bits | (1u << id));
  }
  return bits;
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
  // The kit files the units plugged in now from its own thread, each after a transfer of its own:
  // on a slow bus that takes long. No limit here: every transfer has its own.
  (void)WDU_WaitPresentReported(0);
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
      if (g_engine->Status(unit, channel).acquiring)
        (void)g_engine->Stop(unit, channel, pelcor::StopMode::kDiscard);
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
  return g_engine->Stop(unit_id, channel, pelcor::StopMode::kDrain);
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
  *status = PelcorRecStatus{s.captures,
                            s.overflow_marks,
                            s.fifo_full_visits,
                            s.queue_dropped,
                            s.queued,
                            s.acquiring ? 1 : 0,
                            s.fifo_count,
                            s.error,
                            s.drain_error,
                            s.lost_at_end ? 1 : 0,
                            s.scheduling == pelcor::ThreadScheduling::kRealTime ? 1 : 0,
                            s.start_utc_ns,
                            s.start_uncertainty_ns,
                            s.longest_gap_ns,
                            s.longest_full_gap_ns};
  return PELCOR_OK;
}

const char* PelcorRec_ResultText(int32_t code, int32_t japanese) {
  return pelcor::ResultText(code,
                            japanese != 0 ? pelcor::TextLanguage::kJapanese : pelcor::TextLanguage::kEnglish);
}

}  // extern "C"
