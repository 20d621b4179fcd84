#include "pelcor/acquisition_engine.h"

#include "pelcor/inheriting_mutex.h"
#include "pelcor/thread_priority.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <new>
#include <thread>
#include <vector>

namespace pelcor {

namespace {

constexpr int kFifoDepth = PELCOR_FIFO_DEPTH;
constexpr int kChannels = PELCOR_CHANNELS_PER_UNIT;
// What a high half of a capture never is (the library stores 0..65535): marks the entries of the
// read buffer that no pass of a read has written.
constexpr int32_t kNotRead = -1;

class SteadyClock final : public EngineClock {
 public:
  uint64_t NowNs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 uint64_t deadline_ns) override {
    const std::chrono::steady_clock::time_point deadline(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(deadline_ns)));
    wake.wait_until(lock, deadline);
  }
};

int64_t UtcNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ValidChannel(int8_t channel) {
  return channel >= 0 && channel < kChannels;
}

}  // namespace

EngineClock& SteadyEngineClock() {
  static SteadyClock clock;
  return clock;
}

// How a unit's thread paces its rounds. A visit is one read of everything the FIFO holds: the
// library's passes of at most PELCOR_MAX_ENTRIES_PER_READ entries, until one comes back short. The
// pause between rounds aims at about target_fill captures per visit of the busiest channel, so that
// a read stays one command and the FIFO stays far from full; it shrinks at once when the inputs
// speed up and grows slowly for slow inputs, which keeps the cost low. Its longest
// (max_period_ns) stays well below the time a FIFO lasts at the fastest input a unit can hand over
// (PELCOR_FIFO_DEPTH entries at 40 kHz: 12.8 ms), so that an input that begins or speeds up after an
// idle spell finds room. Each unit's thread asks for its scheduling as thread_priority.h describes:
// directly, through RealtimeKit, or one step above a maker that runs real-time already.
//
// One channel's queue and figures, shared by the unit's thread (the producer) and the front end.
class ChannelQueue {
 public:
  // Empties the queue and resets the figures for a new run. The ring is made at the first start.
  // False when the machine cannot hold it: the queue is then left without one.
  bool Reset(std::size_t capacity) {
    std::lock_guard lock(mu_);
    if (ring_.size() != capacity) {
      try {
        std::vector<Capture>().swap(ring_);  // the old ring goes first, so both never need room at once
        ring_.assign(capacity, Capture{});
      } catch (const std::exception&) {  // bad_alloc, or length_error beyond what a vector may hold
        std::vector<Capture>().swap(ring_);
        head_ = size_ = 0;
        status_ = ChannelStatus{};
        return false;
      }
    }
    head_ = 0;
    size_ = 0;
    mark_next_ = false;
    status_ = ChannelStatus{};
    return true;
  }

  // The acquisition ended; `fifo_mark` when its last read took a whole FIFO. Captures lost after the
  // last one queued are told by the status from now on.
  void End(bool fifo_mark) {
    std::lock_guard lock(mu_);
    status_.acquiring = false;
    status_.lost_at_end = mark_next_ || fifo_mark;
  }

  // The captures of one read, `mark_first` when captures may be missing before the first of them.
  void Put(const int32_t* high, const int32_t* low, int n, bool mark_first) {
    std::lock_guard lock(mu_);
    bool mark = mark_first || mark_next_;
    for (int i = 0; i < n; ++i) {
      if (size_ == ring_.size()) {
        ++status_.queue_dropped;
        mark = true;
        continue;
      }
      const auto timer = PelcorCapture(high[i], low[i]);
      ring_[(head_ + size_) % ring_.size()] = Capture{timer, mark};
      ++size_;
      ++status_.captures;
      if (mark) ++status_.overflow_marks;
      mark = false;
    }
    mark_next_ = mark;
  }

  std::size_t Take(Capture* out, std::size_t room) {
    std::lock_guard lock(mu_);
    const std::size_t n = std::min(room, size_);
    if (n == 0) return 0;
    // At most two runs of the ring, copied whole: the lock is held as briefly as can be.
    const std::size_t first = std::min(n, ring_.size() - head_);
    std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, out);
    std::copy_n(ring_.begin(), n - first, out + first);
    head_ = (head_ + n) % ring_.size();
    size_ -= n;
    return n;
  }

  template <class Change>
  void Update(Change change) {
    std::lock_guard lock(mu_);
    change(status_);
  }

  ChannelStatus Status() const {
    std::lock_guard lock(mu_);
    ChannelStatus status = status_;
    status.queued = size_;
    return status;
  }

 private:
  mutable InheritingMutex mu_;  // the unit's thread may wait for it at real-time priority
  std::vector<Capture> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool mark_next_ = false;  // the queue dropped captures after the last one kept
  ChannelStatus status_;
};

class AcquisitionEngine::Unit {
 public:
  Unit(int16_t unit_id, const LibraryCalls& calls, const EngineOptions& options)
      : id_(unit_id),
        calls_(calls),
        options_(options),
        clock_(options.clock != nullptr ? *options.clock : SteadyEngineClock()) {
    // The maker's scheduling is taken here, on the maker's thread. On a clock of the caller's own
    // (tests that move time themselves) the thread keeps the scheduling it inherits: such a clock
    // may not sleep at all, which real-time scheduling with its limit on run time cannot have. The
    // steady clock, named or not, is the engine's own.
    auto raise = options_.raise_unit_thread;
    if (raise == nullptr && &clock_ == &SteadyEngineClock()) raise = &RaiseThisThread;
    thread_ = std::thread([this, raise, creator = ThisThreadScheduling()] {
      scheduling_ = raise != nullptr                                       ? raise(creator)
                    : ThisThreadScheduling().policy == SchedPolicy::kOther ? ThreadScheduling::kNormal
                                                                           : ThreadScheduling::kRealTime;
      Run();
    });
  }

  ~Unit() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  enum class Kind { kStart, kStop, kStopNoDrain, kRound };

  PelcorResult Command(Kind kind, int8_t channel, ChannelSetup setup = {}) {
    Request request{kind, channel, setup};
    std::unique_lock lock(mu_);
    requests_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.done; });
    return request.result;
  }

  ChannelQueue& queue(int8_t channel) { return queues_[static_cast<std::size_t>(channel)]; }
  const ChannelQueue& queue(int8_t channel) const { return queues_[static_cast<std::size_t>(channel)]; }

 private:
  struct Request {
    Kind kind;
    int8_t channel;
    ChannelSetup setup;
    PelcorResult result = PELCOR_OK;
    bool done = false;
  };

  // What only the unit's thread touches. A stopped channel is drained by one more visit in its
  // place in the round, so that its stop delays the other channels by the stop command alone; the
  // caller of the stop waits until then.
  struct Channel {
    bool acquiring = false;
    Request* draining = nullptr;  // the stop whose drain is still to come
    bool mark_next = false;       // the latest read took a whole FIFO: captures may be missing after it
    uint64_t last_visit_ns = 0;   // the engine's time of the latest visit (or of the start)
    bool Visited() const { return acquiring || draining != nullptr; }
  };

  void Run() {
    uint64_t period = options_.min_period_ns;
    for (;;) {
      RunRequests();
      std::unique_lock lock(mu_);
      if (quit_) {
        lock.unlock();
        for (int8_t c = 0; c < kChannels; ++c) FinishDrain(c, false);
        return;
      }
      const bool any =
          std::any_of(channels_.begin(), channels_.end(), [](const Channel& c) { return c.Visited(); });
      if (!any || options_.manual_rounds) {
        wake_.wait(lock, [&] { return quit_ || !requests_.empty(); });
        period = options_.min_period_ns;  // a new start begins at the fastest pace
        continue;
      }
      lock.unlock();

      const uint64_t round_start = clock_.NowNs();
      period = NextPeriod(period, Round(true));

      const bool draining = std::any_of(channels_.begin(), channels_.end(),
                                        [](const Channel& c) { return c.draining != nullptr; });
      lock.lock();
      // A wait may end early (a notification, a spurious wake, a test clock's own pace): it is over
      // only at the deadline or with something to do.
      const uint64_t deadline = round_start + period;
      while (!quit_ && requests_.empty() && !draining && clock_.NowNs() < deadline)
        clock_.WaitUntil(lock, wake_, deadline);
    }
  }

  // One visit of every channel that acquires or waits for its drain. Returns the most captures
  // one visit took.
  // Between visits (`between`) the requests that came meanwhile run.
  int Round(bool between = false) {
    int most = 0;
    for (int8_t c = 0; c < kChannels; ++c) {
      if (between) RunRequests();
      Channel& channel = channels_[static_cast<std::size_t>(c)];
      if (channel.draining != nullptr) {
        FinishDrain(c, true);
      } else if (channel.acquiring) {
        most = std::max(most, Visit(c));
      }
    }
    return most;
  }

  // The pause aims at target_fill captures per visit for the fastest channel; it shrinks at once
  // and grows by half at most per round, up to max_period_ns: an idle channel is still visited
  // often enough that an input which begins there, at the fastest rate a unit hands over, finds
  // room in the FIFO.
  uint64_t NextPeriod(uint64_t period, int most) const {
    const uint64_t longest = period + period / 2;
    const uint64_t aimed =
        most > 0 ? period * static_cast<uint64_t>(options_.target_fill) / static_cast<uint64_t>(most)
                 : longest;
    return std::clamp(std::min(longest, aimed), options_.min_period_ns, options_.max_period_ns);
  }

  void RunRequests() {
    for (;;) {
      Request* request = nullptr;
      {
        std::lock_guard lock(mu_);
        if (requests_.empty()) return;
        request = requests_.front();
        requests_.pop_front();
      }
      if (request->kind == Kind::kRound) {
        Round();
        Answer(*request, PELCOR_OK);
        continue;
      }
      // A command for a channel whose drain is still to come finds it drained.
      FinishDrain(request->channel, true);
      if (request->kind == Kind::kStart) {
        Answer(*request, StartChannel(request->channel, request->setup));
      } else {
        StopChannel(*request);
      }
    }
  }

  void Answer(Request& request, PelcorResult result) {
    {
      std::lock_guard lock(mu_);
      request.result = result;
      request.done = true;
    }
    done_.notify_all();
  }

  // The drain visit of a stopped channel, then the answer to its stop.
  void FinishDrain(int8_t c, bool visit) {
    Channel& channel = channels_[static_cast<std::size_t>(c)];
    Request* stop = channel.draining;
    if (stop == nullptr) return;
    channel.draining = nullptr;
    if (visit) (void)Visit(c);  // a failure becomes the status's drain_error, not the stop's result
    queue(c).End(channel.mark_next);
    Answer(*stop, PELCOR_OK);
  }

  PelcorResult StartChannel(int8_t c, ChannelSetup setup) {
    Channel& channel = channels_[static_cast<std::size_t>(c)];
    channel = Channel{};
    if (!queue(c).Reset(options_.queue_capacity)) return kQueueNoMemory;
    const int64_t sent = UtcNowNs();
    const PelcorResult result = calls_.counter_start(id_, c, setup.edge, setup.divider, setup.base_timer);
    const int64_t answered = UtcNowNs();
    if (result != PELCOR_OK) return result;
    channel.acquiring = true;
    channel.last_visit_ns = clock_.NowNs();
    queue(c).Update([&](ChannelStatus& s) {
      s.acquiring = true;
      s.scheduling = scheduling_;
      s.start_uncertainty_ns = std::max<int64_t>(answered - sent, 0);
      s.start_utc_ns = sent + s.start_uncertainty_ns / 2;
    });
    return PELCOR_OK;
  }

  // The stop command; with success and a drain wanted, the answer waits for the drain visit. A
  // stopped unit captures nothing more, so one read of everything the FIFO holds empties it.
  void StopChannel(Request& request) {
    const int8_t c = request.channel;
    Channel& channel = channels_[static_cast<std::size_t>(c)];
    channel.acquiring = false;
    queue(c).Update([](ChannelStatus& s) { s.acquiring = false; });
    const PelcorResult result = calls_.counter_stop(id_, c);
    if (result == PELCOR_OK && request.kind == Kind::kStop) {
      channel.draining = &request;
      if (options_.manual_rounds) FinishDrain(c, true);  // no round comes by itself
      return;
    }
    queue(c).End(channel.mark_next);
    Answer(request, result);
  }

  // One read of everything the FIFO holds: the library reads in passes until one comes back short,
  // so the FIFO was empty at the end of the read. Returns how many captures it took (the FIFO's
  // fill), 0 after a failure (which ends the channel's acquisition and becomes its status's error);
  // what the passes before a failing one took is queued first.
  //
  // No count comes first: it would cost a command and reply pair, and between a count and its read
  // the FIFO could fill unseen. Without it the loss is known exactly: the FIFO held at most what
  // this read took (every capture that was in it, or came during the read, was taken), so fewer
  // than PELCOR_FIFO_DEPTH means nothing was dropped since the read before; a read that takes
  // PELCOR_FIFO_DEPTH may have met a full FIFO, and whatever the unit dropped then came after these,
  // so the next capture carries the mark.
  int Visit(int8_t c) {
    Channel& channel = channels_[static_cast<std::size_t>(c)];
    ChannelQueue& q = queue(c);
    int16_t n = kFifoDepth;
    const uint64_t now = clock_.NowNs();
    const uint64_t gap = now - std::min(channel.last_visit_ns, now);
    channel.last_visit_ns = now;
    const PelcorResult result = calls_.fifo_read(id_, c, &n, high_.data(), low_.data());
    if (result != PELCOR_OK) {
      // The library leaves the entries of the passes that succeeded in the buffer.
      const auto written = std::find(high_.begin(), high_.end(), kNotRead) - high_.begin();
      Deliver(c, static_cast<int>(written));
      std::fill_n(high_.begin(), written, kNotRead);
      const bool draining = !channel.acquiring;
      channel.acquiring = false;
      q.Update([&](ChannelStatus& s) { (draining ? s.drain_error : s.error) = result; });
      if (!draining) q.End(channel.mark_next);  // a drain's end comes with its stop's answer
      return 0;
    }
    const bool full = n >= kFifoDepth;
    q.Update([&](ChannelStatus& s) {
      s.fifo_count = n;
      ++s.reads;
      s.longest_gap_ns = std::max(s.longest_gap_ns, gap);
      if (full) {
        ++s.fifo_full_visits;
        s.longest_full_gap_ns = std::max(s.longest_full_gap_ns, gap);
      }
    });
    Deliver(c, n);
    std::fill_n(high_.begin(), std::clamp<int>(n, 0, kFifoDepth), kNotRead);
    if (full) channel.mark_next = true;
    return n;
  }

  // Queues the first n entries of the read buffer.
  void Deliver(int8_t c, int n) {
    if (n <= 0) return;
    Channel& channel = channels_[static_cast<std::size_t>(c)];
    queue(c).Put(high_.data(), low_.data(), n, channel.mark_next);
    channel.mark_next = false;
  }

  const int16_t id_;
  const LibraryCalls calls_;
  const EngineOptions options_;
  EngineClock& clock_;

  std::mutex mu_;
  std::condition_variable wake_;  // to the unit's thread: a request, or the end
  std::condition_variable done_;  // to the callers: a request has run
  std::deque<Request*> requests_;
  bool quit_ = false;

  ThreadScheduling scheduling_ = ThreadScheduling::kNormal;  // what this thread got; only it touches this
  std::array<Channel, kChannels> channels_{};
  std::array<ChannelQueue, kChannels> queues_;
  std::array<int32_t, kFifoDepth> high_ = [] {
    std::array<int32_t, kFifoDepth> unread{};
    unread.fill(kNotRead);
    return unread;
  }();
  std::array<int32_t, kFifoDepth> low_{};
  std::thread thread_;  // last: it starts once everything above is made
};

AcquisitionEngine::AcquisitionEngine(LibraryCalls calls, EngineOptions options)
    : calls_(calls), options_(options) {
  options_.queue_capacity = std::max<std::size_t>(options_.queue_capacity, 1);
  options_.min_period_ns = std::max<uint64_t>(options_.min_period_ns, 1);
  options_.max_period_ns = std::max(options_.max_period_ns, options_.min_period_ns);
  options_.target_fill = std::clamp(options_.target_fill, 1, kFifoDepth);
}

AcquisitionEngine::~AcquisitionEngine() = default;

AcquisitionEngine::Unit* AcquisitionEngine::UnitFor(int16_t unit_id) {
  std::lock_guard lock(units_mu_);
  auto& unit = units_[static_cast<std::size_t>(unit_id)];
  if (!unit) unit = std::make_unique<Unit>(unit_id, calls_, options_);
  return unit.get();
}

AcquisitionEngine::Unit* AcquisitionEngine::FindUnit(int16_t unit_id) const {
  if (unit_id < 0 || unit_id >= kUnits) return nullptr;
  std::lock_guard lock(units_mu_);
  return units_[static_cast<std::size_t>(unit_id)].get();
}

PelcorResult AcquisitionEngine::Start(int16_t unit_id, int8_t channel, ChannelSetup setup) {
  // Arguments the library refuses before any transfer are refused here the same way, without a
  // thread for a unit that cannot exist.
  if (unit_id < 0 || unit_id >= kUnits || !ValidChannel(channel))
    return calls_.counter_start(unit_id, channel, setup.edge, setup.divider, setup.base_timer);
  return UnitFor(unit_id)->Command(Unit::Kind::kStart, channel, setup);
}

PelcorResult AcquisitionEngine::Stop(int16_t unit_id, int8_t channel, StopMode mode) {
  if (unit_id < 0 || unit_id >= kUnits || !ValidChannel(channel))
    return calls_.counter_stop(unit_id, channel);
  return UnitFor(unit_id)->Command(mode == StopMode::kDrain ? Unit::Kind::kStop : Unit::Kind::kStopNoDrain,
                                   channel);
}

void AcquisitionEngine::RoundNow(int16_t unit_id) {
  if (Unit* unit = FindUnit(unit_id)) (void)unit->Command(Unit::Kind::kRound, 0);
}

std::size_t AcquisitionEngine::Take(int16_t unit_id, int8_t channel, Capture* out, std::size_t room) {
  if (!ValidChannel(channel)) return 0;
  // The unit is not made here: a channel never started has nothing to take.
  Unit* unit = FindUnit(unit_id);
  return unit == nullptr ? 0 : unit->queue(channel).Take(out, room);
}

ChannelStatus AcquisitionEngine::Status(int16_t unit_id, int8_t channel) const {
  if (!ValidChannel(channel)) return ChannelStatus{};
  const Unit* unit = FindUnit(unit_id);
  return unit == nullptr ? ChannelStatus{} : unit->queue(channel).Status();
}

}  // namespace pelcor
