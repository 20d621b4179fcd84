/*
 * Serves the acquisition engine's channels to many clients at once. Settings are kept per unit and
 * change only while a channel is stopped. Start and Stop open and close a channel's run, and a
 * pump moves the engine's captures into each channel's ring, running figures and optional log
 * file. Start, Stop, Reset and StopAll serialize on control_mu_. settings_mu_ guards the settings
 * and each channel's running flag, run_mu guards a channel's run between the pump and the control
 * thread, and figures_mu guards what the queries read. A run begins in Start, which sets running
 * before calling the engine, and ends in FinishLocked, which takes the last captures, closes the
 * file, records a summary and clears running.
 */
#include "serve_instrument.h"

#include <algorithm>

#include "pelcor/timer_settings.h"
#include "pelcorio.h"
#include "scpi_parser.h"

namespace pelcor::cli {

namespace {

// Room for one Take call's batch; PumpLocked keeps calling Take until it returns 0, so this bounds
// a batch, not how much one pump moves.
constexpr std::size_t kTakeRoom = 4096;
constexpr double kSecondsPerTenthOfUs = 1e-7;

// Seconds per timer tick for a base-timer setting: the table's tenths of a microsecond times 1e-7;
// base_timer is used as an index unchecked, so it must be within the table.
double TickSeconds(int base_timer) {
  return static_cast<double>(kTenthsOfUsPerTick[static_cast<std::size_t>(base_timer)]) * kSecondsPerTenthOfUs;
}

}  // namespace

// One per engine channel, made in the constructor and never replaced, so the pointers Served
// returns stay valid for the instrument's whole life.
struct ServeInstrument::Channel {
  Channel(int unit_id, int channel_index) : unit(unit_id), index(channel_index) {}

  const int unit;
  const int index;
  bool running = false;  // under settings_mu_: started (or starting) and not stopped

  // The run: under run_mu, which the pump and the thread of the starts and stops take in turn.
  std::mutex run_mu;
  bool pumping = false;             // the run's captures go to the ring, the figures and the files
  std::unique_ptr<ChannelLog> log;  // with --output
  // The captures of the current run for the summary of a run without a file; guarded by run_mu
  // alone, unlike `captures`, which the queries read under figures_mu.
  uint64_t run_captures = 0;
  // Once made, the ring is never replaced, so a client's cursor stays usable across later runs of
  // the channel.
  std::unique_ptr<CaptureRing> ring_owner;  // made at the first start, kept for the cursors
  // A lock-free copy of ring_owner for JoinCursor and Fetch; stored with release after the ring is
  // built, matching their acquire loads, so a reader never sees a half-built ring.
  std::atomic<CaptureRing*> ring{nullptr};

  // What the queries read: under figures_mu.
  mutable std::mutex figures_mu;
  CaptureStatistics statistics{0};  // no Allan deviation beyond m = 1: only the moments are asked
  uint64_t captures = 0;            // of the run
  // Timer values of the last two captures; LatestInterval takes their unsigned difference, so a
  // timer that wrapped between them still gives the right tick count.
  uint32_t latest = 0, before = 0;
  // The run's base timer, copied at Start so the figures keep converting with the run's timer
  // after a stop lets the setting change.
  int base_timer = 0;

  int16_t unit_id() const { return static_cast<int16_t>(unit); }
  int8_t channel() const { return static_cast<int8_t>(index); }
};

// Each channel sits at unit * PELCOR_CHANNELS_PER_UNIT + channel, the same index Served computes.
ServeInstrument::ServeInstrument(AcquisitionEngine& engine, ServeOptions options)
    : engine_(engine), options_(std::move(options)) {
  for (int unit = 0; unit < AcquisitionEngine::kUnits; ++unit) {
    for (int channel = 0; channel < PELCOR_CHANNELS_PER_UNIT; ++channel) {
      channels_[static_cast<std::size_t>(unit * PELCOR_CHANNELS_PER_UNIT + channel)] =
          std::make_unique<Channel>(unit, channel);
    }
  }
}

ServeInstrument::~ServeInstrument() = default;

// Null for anything outside the engine's units, although the settings cover every unit ID a client
// may name; callers treat null as a channel that never runs.
ServeInstrument::Channel* ServeInstrument::Served(int unit, int channel) const {
  if (unit < 0 || unit >= AcquisitionEngine::kUnits || channel < 0 || channel >= PELCOR_CHANNELS_PER_UNIT) {
    return nullptr;
  }
  return channels_[static_cast<std::size_t>(unit * PELCOR_CHANNELS_PER_UNIT + channel)].get();
}

// The running check and the write happen under one hold of settings_mu_, so a Start cannot mark
// the channel running in between; a unit outside the engine has no Channel and is always writable.
// unit and channel are used as indices unchecked.
int ServeInstrument::Change(int unit, int channel, int ChannelSettings::*field, int value) {
  std::lock_guard lock(settings_mu_);
  const Channel* served = Served(unit, channel);
  if (served != nullptr && served->running) return kScpiSettingsConflict;
  settings_[static_cast<std::size_t>(unit)][static_cast<std::size_t>(channel)].*field = value;
  return kScpiNoError;
}

int ServeInstrument::SetBaseTimer(int unit, int channel, int base_timer) {
  return Change(unit, channel, &ChannelSettings::base_timer, base_timer);
}

int ServeInstrument::SetDivider(int unit, int channel, int divider) {
  return Change(unit, channel, &ChannelSettings::divider, divider);
}

int ServeInstrument::SetEdge(int unit, int channel, int edge) {
  return Change(unit, channel, &ChannelSettings::edge, edge);
}

ChannelSettings ServeInstrument::Settings(int unit, int channel) const {
  std::lock_guard lock(settings_mu_);
  return settings_[static_cast<std::size_t>(unit)][static_cast<std::size_t>(channel)];
}

// control_mu_ is held for the whole start, so no Stop, Reset or StopAll on any channel interleaves
// with it.
int ServeInstrument::Start(int unit, int channel, std::string* detail) {
  std::lock_guard control(control_mu_);
  Channel* served = Served(unit, channel);
  ChannelSettings settings;
  {
    std::lock_guard lock(settings_mu_);
    settings = settings_[static_cast<std::size_t>(unit)][static_cast<std::size_t>(channel)];
    if (served != nullptr) {
      // A second start of a running channel succeeds without touching its run or its file.
      if (served->running) return kScpiNoError;
      served->running = true;  // from here on its settings stay as they are
    }
  }
  // Undoes the running mark when the start fails after it; only called when served is not null.
  const auto stopped = [&] {
    std::lock_guard lock(settings_mu_);
    served->running = false;
  };
  const std::tm start_time = options_.local_time ? options_.local_time() : std::tm{};
  const ChannelSetup setup{static_cast<int8_t>(settings.edge), static_cast<int8_t>(settings.divider),
                           static_cast<int8_t>(settings.base_timer)};
  // Outside the engine's units the engine answers with the library's own result.
  const PelcorResult result = engine_.Start(static_cast<int16_t>(unit), static_cast<int8_t>(channel), setup);
  // A channel outside the engine's units is never served and ends here, with the engine's result
  // as the detail.
  if (result != PELCOR_OK || served == nullptr) {
    if (served != nullptr) stopped();
    *detail = ChannelName(unit, channel) + ": start failed: " + ResultText(result);
    return kScpiExecutionError;
  }

  // run_mu is held until the end, and pumping is set last, so the pump sees either no run or a
  // fully prepared one.
  std::lock_guard run(served->run_mu);
  if (served->ring_owner == nullptr) {
    served->ring_owner = std::make_unique<CaptureRing>(options_.ring_capacity);
    served->ring.store(served->ring_owner.get(), std::memory_order_release);
  }
  if (options_.output) {
    const ServeOutput& output = *options_.output;
    ChannelLogRequest request;
    request.format = output.format;
    request.settings.base_timer = settings.base_timer;
    request.settings.divider = settings.divider;
    request.settings.edge = settings.edge;
    request.settings.display_mode = output.display_mode;
    request.prefix = ChannelFilePrefix(output.base, unit, channel, true);
    request.split = output.split;
    request.sidecar = ChannelSidecar(output.software, output.command_line, "", *output.format,
                                     request.settings, unit, channel);
    auto log = std::make_unique<ChannelLog>(std::move(request), unit, channel);
    std::string error;
    // Either failure closes the half-made log, stops the engine channel discarding, and clears
    // running, leaving the channel as before the start.
    if (!log->OpenFirst(start_time, &error) ||
        !log->Started(engine_.Status(served->unit_id(), served->channel()), &error)) {
      std::string ignored;  // no line was written: the reason is the one above
      (void)log->Close(&ignored);
      // Nothing was taken: nothing to lose.
      (void)engine_.Stop(served->unit_id(), served->channel(), StopMode::kDiscard);
      stopped();
      *detail = error;
      return kScpiExecutionError;
    }
    served->log = std::move(log);
  }
  served->ring_owner->BeginRun();
  {
    // Reset under figures_mu so a query sees either the last run's figures or zeros, never a mix.
    std::lock_guard figures(served->figures_mu);
    served->statistics.Restart();
    served->captures = 0;
    served->latest = served->before = 0;
    served->base_timer = settings.base_timer;
  }
  served->run_captures = 0;
  served->pumping = true;
  return kScpiNoError;
}

int ServeInstrument::Stop(int unit, int channel, StopMode mode, std::string* detail) {
  std::lock_guard control(control_mu_);
  return StopLocked(unit, channel, mode, detail);
}

// The caller holds control_mu_, so no start or stop changes running between this check and the
// engine call.
int ServeInstrument::StopLocked(int unit, int channel, StopMode mode, std::string* detail) {
  Channel* served = Served(unit, channel);
  if (served == nullptr) return kScpiNoError;  // nothing runs outside the engine's units
  {
    std::lock_guard lock(settings_mu_);
    if (!served->running) return kScpiNoError;
  }
  // The pump goes on taking meanwhile: the engine's queue keeps the order, and the lock below
  // takes the rest.
  const PelcorResult result = engine_.Stop(served->unit_id(), served->channel(), mode);
  // Taken only after the engine has stopped, so FinishLocked's last pump finds every capture the
  // stop left.
  std::lock_guard run(served->run_mu);
  // The status after the stop, so a drain error from the stop itself is seen.
  const ChannelStatus status = engine_.Status(served->unit_id(), served->channel());
  // The run is finished, its file closed and running cleared before any failure is returned.
  FinishLocked(*served, status);
  if (result != PELCOR_OK) {
    *detail = ChannelName(unit, channel) + ": stop failed: " + ResultText(result);
    Report(*detail, true);
    return kScpiExecutionError;
  }
  if (status.drain_error != PELCOR_OK) {
    *detail = ChannelName(unit, channel) + ": FIFO read failed: " + ResultText(status.drain_error);
    Report(*detail, true);
    return kScpiExecutionError;
  }
  return kScpiNoError;
}

// Every engine channel is stopped drained; only the first failure's code and message are returned,
// while every failure still goes to Report via StopLocked.
int ServeInstrument::Reset(std::string* detail) {
  std::lock_guard control(control_mu_);
  int code = kScpiNoError;
  for (const auto& served : channels_) {
    std::string message;
    const int stopped = StopLocked(served->unit, served->index, StopMode::kDrain, &message);
    if (stopped != kScpiNoError && code == kScpiNoError) {
      code = stopped;
      *detail = message;
    }
  }
  std::lock_guard lock(settings_mu_);
  // The settings of every unit ID return to a default ChannelSettings (all fields 0), even when a
  // stop failed.
  for (auto& unit : settings_) unit.fill(ChannelSettings{});
  return code;
}

void ServeInstrument::StopAll(StopMode mode) {
  std::lock_guard control(control_mu_);
  for (const auto& served : channels_) {
    std::string ignored;  // reported by StopLocked
    (void)StopLocked(served->unit, served->index, mode, &ignored);
  }
}

// Each batch goes to the ring, then into the figures under figures_mu, then to the file. Returns
// false only when the file refuses lines, leaving the rest in the engine; once the log has failed,
// its writes are skipped while the ring and figures keep filling.
bool ServeInstrument::PumpLocked(Channel& channel, std::string* error) {
  Capture taken[kTakeRoom];
  for (;;) {
    const std::size_t n = engine_.Take(channel.unit_id(), channel.channel(), taken, kTakeRoom);
    if (n == 0) return true;
    channel.ring_owner->Put(taken, n);
    {
      std::lock_guard figures(channel.figures_mu);
      for (std::size_t i = 0; i < n; ++i) channel.statistics.Add(taken[i]);
      // With one capture in the batch the previous latest becomes before: latest 300 and a batch
      // of one capture at 500 give before 300 and latest 500.
      channel.before = n >= 2 ? taken[n - 2].timer : channel.latest;
      channel.latest = taken[n - 1].timer;
      channel.captures += n;
    }
    channel.run_captures += n;
    if (channel.log != nullptr && !channel.log->failed() && !channel.log->Write(taken, n, error))
      return false;
  }
}

// The pumping check makes this run once per run: a channel the pump already finished is left alone
// by a later StopLocked.
void ServeInstrument::FinishLocked(Channel& channel, const ChannelStatus& status) {
  if (!channel.pumping) return;
  std::string error;
  // The last pump comes before the close, so the file holds every capture the engine had.
  if (!PumpLocked(channel, &error)) Report(error, true);
  std::string summary;
  if (channel.log != nullptr) {
    channel.log->SetFigures(status);
    if (!channel.log->Close(&error)) Report(error, true);
    summary = channel.log->Summary();
    channel.log.reset();
  } else {
    summary = ChannelName(channel.unit, channel.index) + ": " + std::to_string(channel.run_captures) +
              " captures, " + std::to_string(status.fifo_full_visits) + " FIFO overflows, " +
              (status.lost_at_end ? "captures lost after the last one, " : "") + "no file";
  }
  // Reported as a message but not as a failure of the serve.
  if (status.lost_at_end) {
    // No later capture comes to carry their mark: this is the only word of them.
    Report(ChannelName(channel.unit, channel.index) +
               ": captures were lost after the last one of the run (a full FIFO or queue at its end); no "
               "record or line carries a mark for them",
           false);
  }
  channel.pumping = false;
  {
    std::lock_guard lock(report_mu_);
    summaries_.push_back(std::move(summary));
  }
  // running is cleared last, so the settings can change only after the file is closed and the
  // summary recorded. Lock order throughout: run_mu before figures_mu, report_mu_ and
  // settings_mu_.
  std::lock_guard lock(settings_mu_);
  channel.running = false;
}

// Runs on the one pump thread; each channel's run_mu is taken in turn, so a control call waits at
// most for one channel's batch.
void ServeInstrument::Pump() {
  for (const auto& served : channels_) {
    Channel& channel = *served;
    std::lock_guard run(channel.run_mu);
    if (!channel.pumping) continue;
    // The status first: captures made before an error are in the queue by then.
    const ChannelStatus status = engine_.Status(channel.unit_id(), channel.channel());
    if (channel.log != nullptr) channel.log->SetFigures(status);
    std::string error;
    // A refused file ends the run at once: the engine is stopped discarding and the run finished
    // with a fresh status.
    if (!PumpLocked(channel, &error)) {
      Report(error, true);
      // Its file takes nothing more.
      (void)engine_.Stop(channel.unit_id(), channel.channel(), StopMode::kDiscard);
      FinishLocked(channel, engine_.Status(channel.unit_id(), channel.channel()));
    } else if (status.error != PELCOR_OK) {
      Report(ChannelName(channel.unit, channel.index) + ": FIFO read failed: " + ResultText(status.error),
             true);
      // The read's failure says it all.
      (void)engine_.Stop(channel.unit_id(), channel.channel(), StopMode::kDiscard);
      FinishLocked(channel, status);
    }
  }
}

// A flush failure ends the run the same way as a refused write in Pump.
void ServeInstrument::Flush() {
  for (const auto& served : channels_) {
    Channel& channel = *served;
    std::lock_guard run(channel.run_mu);
    if (!channel.pumping || channel.log == nullptr) continue;
    std::string error;
    if (!channel.log->Flush(&error)) {
      Report(error, true);
      // Its file takes nothing more.
      (void)engine_.Stop(channel.unit_id(), channel.channel(), StopMode::kDiscard);
      FinishLocked(channel, engine_.Status(channel.unit_id(), channel.channel()));
    }
  }
}

bool ServeInstrument::Running(int unit, int channel) const {
  const Channel* served = Served(unit, channel);
  std::lock_guard lock(settings_mu_);
  return served != nullptr && served->running;
}

CaptureRing::Cursor ServeInstrument::JoinCursor(int unit, int channel) const {
  const Channel* served = Served(unit, channel);
  // Null before the channel's first start, which gives a default-constructed cursor.
  const CaptureRing* ring = served != nullptr ? served->ring.load(std::memory_order_acquire) : nullptr;
  return ring != nullptr ? ring->Join() : CaptureRing::Cursor{};
}

std::size_t ServeInstrument::Fetch(int unit, int channel, CaptureRing::Cursor& cursor, uint64_t max,
                                   std::string& out) const {
  const Channel* served = Served(unit, channel);
  const CaptureRing* ring = served != nullptr ? served->ring.load(std::memory_order_acquire) : nullptr;
  return ring != nullptr ? ring->Fetch(cursor, max, out) : 0;
}

std::optional<double> ServeInstrument::LatestInterval(int unit, int channel) const {
  const Channel* served = Served(unit, channel);
  if (served == nullptr) return std::nullopt;
  std::lock_guard figures(served->figures_mu);
  // Two captures of the run are needed for an interval.
  if (served->captures < 2) return std::nullopt;
  // The difference wraps modulo 2^32: before 0xFFFFFFF0 and latest 0x10 give 0x20, that is 32
  // ticks.
  return static_cast<double>(static_cast<uint32_t>(served->latest - served->before)) *
         TickSeconds(served->base_timer);
}

// The statistics hold ticks and are scaled by the run's tick length; mean, minimum and maximum
// need one value, the deviation two.
IntervalFigures ServeInstrument::Figures(int unit, int channel) const {
  IntervalFigures figures;
  const Channel* served = Served(unit, channel);
  if (served == nullptr) return figures;
  std::lock_guard lock(served->figures_mu);
  const CaptureStatistics& statistics = served->statistics;
  const double tick = TickSeconds(served->base_timer);
  figures.count = statistics.count();
  if (figures.count > 0) {
    figures.mean = static_cast<double>(statistics.Mean()) * tick;
    figures.minimum = static_cast<double>(statistics.minimum()) * tick;
    figures.maximum = static_cast<double>(statistics.maximum()) * tick;
  }
  if (figures.count > 1) figures.stddev = static_cast<double>(statistics.StdDeviation()) * tick;
  return figures;
}

// Probes every ID below PELCOR_UNIT_IDS through the library, not only the engine's units, so the
// result is ascending.
std::vector<int> ServeInstrument::Units() const {
  std::vector<int> units;
  for (int16_t id = 0; id < PELCOR_UNIT_IDS; ++id) {
    if (Pelcor_Chk(id) == PELCOR_OK) units.push_back(id);
  }
  return units;
}

void ServeInstrument::Report(std::string message, bool failure) {
  std::lock_guard lock(report_mu_);
  messages_.push_back(std::move(message));
  // failed_ only ever turns true; a later message without failure leaves it set.
  failed_ = failed_ || failure;
}

std::vector<std::string> ServeInstrument::TakeMessages() {
  std::lock_guard lock(report_mu_);
  // Leaves messages_ empty, so each message is handed out once.
  return std::exchange(messages_, {});
}

bool ServeInstrument::failed() const {
  std::lock_guard lock(report_mu_);
  return failed_;
}

std::vector<std::string> ServeInstrument::Summaries() const {
  std::lock_guard lock(report_mu_);
  return summaries_;
}

}  // namespace pelcor::cli
