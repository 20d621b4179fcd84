/* The acquisition engine: every capture of every running channel, read from the units by threads of
 * the engine's own and handed to the front ends through bounded queues.
 *
 * One thread per unit (IDs 0 to 3) owns every channel call for that unit, as the library requires
 * (calls for one unit never overlap). It is made at the first command for the unit and lives as
 * long as the engine. While at least one of the unit's channels acquires, the thread visits them in
 * rounds, each visit one read of everything the channel's FIFO holds; the pause between rounds
 * follows the inputs within EngineOptions' bounds, so that no FIFO fills. With no channel acquiring
 * the thread sleeps until a command comes; no thread ever spins. Each unit thread asks for
 * real-time scheduling as it begins (thread_priority.h); what it got is in its channels' status.
 *
 * Threads: every member function may be called from any thread, also at the same time. Start and
 * Stop block the caller until the unit's thread has run the command between two visits (one visit
 * and the command's own transfers at most). Take and Status never wait for a transfer.
 *
 * Captures and their marks: a capture carries the overflow mark when captures may be missing right
 * before it: because a visit took a whole FIFO (PELCOR_FIFO_DEPTH captures: the unit may have dropped
 * what found it full), or because the channel's queue was full (the engine drops what finds the
 * queue full). A visit that takes fewer proves that nothing was dropped since the one before. A
 * capture is never lost without the next one that is kept carrying the mark; a mark may stand where
 * nothing was lost when edges kept coming during a read's passes until it had taken a FIFO's worth.
 *
 * Nothing here shows or writes anything; results are the library's result codes.
 */
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pelcor/thread_priority.h"
#include "pelcorio.h"

namespace pelcor {

// The three channel functions the engine calls. The program binds the library by name at
// run time, the command links it, and tests may put fakes in their place.
struct LibraryCalls {
  PelcorResult (*counter_start)(int16_t unit_id, int8_t channel, int8_t edge, int8_t divider,
                                int8_t base_timer);
  PelcorResult (*counter_stop)(int16_t unit_id, int8_t channel);
  PelcorResult (*fifo_read)(int16_t unit_id, int8_t channel, int16_t* count, int32_t* high, int32_t* low);
};

// The functions of the library linked into the program. Inline, so that only a caller that uses it
// needs the library at link time.
inline LibraryCalls LinkedLibraryCalls() {
  return {&::Pelcor_Counter_Start, &::Pelcor_Counter_Stop, &::Pelcor_Fifo_Read};
}

// What Pelcor_Counter_Start takes besides the unit and the channel.
struct ChannelSetup {
  int8_t edge = 0;        // 0 rising, 1 falling
  int8_t divider = 0;     // 0 (1/1) .. 5 (1/100000)
  int8_t base_timer = 0;  // 0 (100 ns) .. 4 (1 ms)
};

struct Capture {
  uint32_t timer = 0;     // the channel's 32-bit timer value at the edge
  bool overflow = false;  // captures may be missing right before this one
};

// A channel's figures since its latest start. The counters only grow until the next start.
struct ChannelStatus {
  bool acquiring = false;                // started and visited: no stop, no error since the start
  int16_t fifo_count = 0;                // what the latest visit took, 0..PELCOR_FIFO_DEPTH: the fill
  PelcorResult error = PELCOR_OK;        // the read failure that ended the acquisition
  PelcorResult drain_error = PELCOR_OK;  // the read failure of the drain after a stop
  uint64_t reads = 0;                    // visits whose read succeeded
  uint64_t captures = 0;                 // captures put into the queue
  uint64_t overflow_marks = 0;           // of these, the ones that carry the overflow mark
  uint64_t fifo_full_visits = 0;         // visits that took a whole FIFO
  uint64_t queue_dropped = 0;            // captures that found the queue full
  std::size_t queued = 0;                // captures waiting in the queue now
  // Set when the acquisition ended (a stop, a failure) with captures lost after the last one put
  // into the queue: the last read took a whole FIFO, or the queue was full. No later capture comes
  // to carry their mark, so this is the only place that tells of them.
  bool lost_at_end = false;
  // The host's UTC clock (nanoseconds since 1970-01-01, leap seconds not counted) at the start
  // command, which sets the channel's timer to 0: the middle of the command's round trip, whose
  // length is start_uncertainty_ns. Both 0 before the first start.
  int64_t start_utc_ns = 0;
  int64_t start_uncertainty_ns = 0;
  // The scheduling of the unit's thread that visits the channel, since the latest start.
  ThreadScheduling scheduling = ThreadScheduling::kNormal;
  // The engine's time between two visits of the channel (the start counts as the first), the
  // longest of all and the longest before a visit that took a whole FIFO, 0 until there was one. A
  // FIFO lasts PELCOR_FIFO_DEPTH captures: a mark after a gap far longer than that at the input's
  // rate tells of a host that kept the unit's thread from its visit, one after a short gap of an
  // input faster than the unit can hand over.
  uint64_t longest_gap_ns = 0;
  uint64_t longest_full_gap_ns = 0;
};

// The engine's time: the steady clock in a program, a virtual one in tests.
class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual uint64_t NowNs() = 0;
  // Returns at deadline_ns, or earlier (when `wake` is notified, or whenever it likes: the engine
  // waits again until the deadline unless it has something to do); `lock` is held on entry and on
  // return.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         uint64_t deadline_ns) = 0;
};
EngineClock& SteadyEngineClock();

// Captures per channel queue unless the options say otherwise: about 3 s at 40 kHz. The recorder's
// C face gives it to C callers as PELCOR_REC_QUEUE_DEFAULT, and its build holds the two equal.
inline constexpr std::size_t kDefaultQueueCapacity = std::size_t{1} << 17;

struct EngineOptions {
  std::size_t queue_capacity = kDefaultQueueCapacity;  // captures per channel
  // The pause from one round's start to the next stays within these, and aims at target_fill
  // captures per visit of the busiest channel (1..PELCOR_FIFO_DEPTH).
  uint64_t min_period_ns = 1'000'000;
  uint64_t max_period_ns = 4'000'000;
  int target_fill = 200;
  EngineClock* clock = nullptr;  // null: the steady clock
  // Rounds only when RoundNow asks (a stop still drains at once): for tests that move the units'
  // clock by hand and want every transfer to come from what they do.
  bool manual_rounds = false;
  // Run by each unit's thread as it begins, with the scheduling of the thread that made it; returns
  // what the thread got. Null: RaiseThisThread, the system's grant, on the steady clock (null or
  // SteadyEngineClock()); on a clock of the caller's own, nothing (the thread keeps what it
  // inherits). Tests put their own here.
  ThreadScheduling (*raise_unit_thread)(const CallerScheduling& creator) = nullptr;
};

// Start's result when the channel's queue of EngineOptions::queue_capacity captures cannot be made.
// Outside the library's result codes.
inline constexpr PelcorResult kQueueNoMemory = static_cast<PelcorResult>(34);

// What Stop does with the captures the unit's FIFO still holds.
enum class StopMode {
  kDrain,    // read into the queue before Stop returns
  kDiscard,  // left in the FIFO: they are lost
};

class AcquisitionEngine {
 public:
  static constexpr int kUnits = PELCOR_CHANNEL_UNIT_IDS;  // the unit IDs the channel functions accept

  explicit AcquisitionEngine(LibraryCalls calls, EngineOptions options = {});
  // Ends the unit threads after the command each runs. Sends no stop command: a front end stops its
  // channels first. The driver connection must stay open until the engine is gone.
  ~AcquisitionEngine();
  AcquisitionEngine(const AcquisitionEngine&) = delete;
  AcquisitionEngine& operator=(const AcquisitionEngine&) = delete;

  // Empties the channel's queue and resets its status, then sends the start command from the unit's
  // thread. With PELCOR_OK the channel acquires from then on; the result is the library's
  // (PELCOR_BAD_UNIT_ID for a unit outside 0..3, PELCOR_BAD_PARAMETER, PELCOR_NO_UNIT,
  // PELCOR_USB_ERROR), or kQueueNoMemory when the machine cannot hold the channel's queue (no
  // command is sent then).
  PelcorResult Start(int16_t unit_id, int8_t channel, ChannelSetup setup);

  // Sends the stop command from the unit's thread; the channel is no longer visited, whatever the
  // result. With PELCOR_OK and StopMode::kDrain, what the FIFO still holds is read into the queue
  // (a full FIFO counts as in a visit) before Stop returns; a failure of that drain becomes the
  // status's drain_error. Returns the stop command's result; a channel that was never started is
  // still sent the command.
  PelcorResult Stop(int16_t unit_id, int8_t channel, StopMode mode = StopMode::kDrain);

  // Visits the unit's acquiring channels once more from its thread, now, and returns after it:
  // what their FIFOs held when it was called is then in the queues. Does nothing for a unit that
  // has had no command. For tests on a virtual clock, and for callers that want the latest captures
  // at once.
  void RoundNow(int16_t unit_id);

  // Moves up to `room` captures of the channel, oldest first, from its queue into `out`. Returns
  // how many. Never waits for the unit.
  std::size_t Take(int16_t unit_id, int8_t channel, Capture* out, std::size_t room);

  // The channel's figures. To have every capture made before an error: read the status, then take
  // until the queue is empty.
  ChannelStatus Status(int16_t unit_id, int8_t channel) const;

 private:
  class Unit;
  Unit* UnitFor(int16_t unit_id);
  Unit* FindUnit(int16_t unit_id) const;

  LibraryCalls calls_;
  EngineOptions options_;
  mutable std::mutex units_mu_;
  std::unique_ptr<Unit> units_[kUnits];
};

}  // namespace pelcor
