#include "log_run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "channel_settings.h"
#include "pelcor/cp932.h"
#include "pelcor/csv_format.h"
#include "pelcor/dat_format.h"
#include "pelcor/output_file.h"
#include "pelcorio.h"

namespace pelcor::cli {

namespace {

constexpr int kFifoDepth = PELCOR_FIFO_DEPTH;
constexpr uint64_t kFlushPeriodNs = 100'000'000;
constexpr auto kUnitWait = std::chrono::seconds(3);
constexpr auto kUnitsSettle = std::chrono::milliseconds(300);
constexpr auto kStatusPeriod = std::chrono::milliseconds(250);
constexpr auto kMainPoll = std::chrono::milliseconds(20);

class SteadyClock final : public RunClock {
 public:
  uint64_t NowNs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  void SleepUntilNs(uint64_t deadline_ns) override {
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(deadline_ns))));
  }
};

std::string ChannelName(int unit, int channel) {
  return "unit " + std::to_string(unit) + " Ch" + std::to_string(channel + 1);
}

// The first failure of a run; later ones are consequences and stay unreported.
class FirstError {
 public:
  void Set(const std::string& message) {
    std::lock_guard lock(mu_);
    if (message_.empty()) message_ = message;
    failed_.store(true, std::memory_order_release);
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::string message() const {
    std::lock_guard lock(mu_);
    return message_;
  }

 private:
  mutable std::mutex mu_;
  std::string message_;
  std::atomic<bool> failed_{false};
};

// One logging channel: its files, its place in the run, and the figures the status line shows.
class ChannelLog {
 public:
  ChannelLog(const LogRequest& request, int unit, int channel, bool name_unit)
      : request_(request), unit_(unit), channel_(channel) {
    prefix_ = request.output;
    if (name_unit) prefix_ += "_U" + std::to_string(unit);
    prefix_ += "_CH" + std::to_string(channel + 1);
  }

  int unit() const { return unit_; }
  int8_t channel() const { return static_cast<int8_t>(channel_); }
  bool done() const { return done_; }
  void set_done() { done_ = true; }

  bool OpenFirst(const std::tm& start_time, std::string* error) {
    start_time_ = start_time;
    return OpenFile(1, error);
  }

  // Writes the captures of one FIFO read; `fifo_was_full` says the read emptied a full FIFO, so
  // the unit may have dropped the captures after these. Returns false on a write failure.
  bool Take(const int32_t* high, const int32_t* low, int n, bool fifo_was_full, std::string* error) {
    if (file_ == nullptr) {  // a new file of --split could not be made; that failure ends the run
      *error = "no file for " + ChannelName(unit_, channel_);
      return false;
    }
    for (int i = 0; i < n && !done_; ++i) {
      const uint32_t capture = PelcorCapture(high[i], low[i]);
      if (request_.split != 0 && lines_in_file_ == request_.split) {
        if (!file_->Close(error)) return false;
        if (!OpenFile(file_->seq() + 1, error)) return false;
      }
      const uint32_t ticks = capture - previous_;  // modulo 2^32, like the unit's timer
      ++index_;
      if (index_ > 1) elapsed_ticks_ += ticks;
      line_.clear();
      if (request_.format == LogFormat::kDat) {
        AppendDatLine(capture, previous_, request_.base_timer, request_.display_mode, line_);
      } else {
        AppendCsvRow(CsvRow{index_, capture, ticks, elapsed_ticks_, overflow_pending_}, request_.base_timer,
                     line_);
      }
      file_->AppendLine(line_);
      ++lines_in_file_;
      previous_ = capture;
      overflow_pending_ = false;
      captures_.store(index_, std::memory_order_relaxed);
      if (request_.count && index_ >= *request_.count) done_ = true;
    }
    fifo_fill_.store(n, std::memory_order_relaxed);
    if (fifo_was_full) {
      overflow_pending_ = true;
      overflows_.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }

  bool Flush(std::string* error) { return file_ == nullptr || file_->Flush(error); }
  bool Close(std::string* error) {
    if (file_ == nullptr) return true;
    const bool ok = file_->Close(error);
    file_.reset();
    return ok;
  }

  uint64_t captures() const { return captures_.load(std::memory_order_relaxed); }
  int fifo_fill() const { return fifo_fill_.load(std::memory_order_relaxed); }
  uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }

  std::string Summary() const {
    std::ostringstream text;
    text << ChannelName(unit_, channel_) << ": " << captures() << " captures, " << overflows()
         << " FIFO overflows, ";
    if (first_path_.empty()) {
      text << "no file";
    } else if (files_ == 1) {
      text << first_path_;
    } else {
      text << files_ << " files " << first_path_ << " .. " << last_path_;
    }
    return text.str();
  }

 private:
  bool OpenFile(int first_seq, std::string* error) {
    const bool dat = request_.format == LogFormat::kDat;
    file_ = OutputFile::CreateNextFree(prefix_, dat ? kDatExtension : kCsvExtension, first_seq, error);
    if (file_ == nullptr) return false;
    if (dat) {
      for (const std::string& line :
           DatHeaderLines(start_time_, request_.base_timer, request_.divider, request_.edge)) {
        file_->AppendLine(ToCp932(line));
      }
    } else {
      file_->AppendLine(kCsvHeader);
    }
    if (!file_->Flush(error)) {
      file_->Discard();
      file_.reset();
      return false;
    }
    if (first_path_.empty()) first_path_ = file_->path();
    last_path_ = file_->path();
    ++files_;
    lines_in_file_ = 0;
    return true;
  }

  const LogRequest& request_;
  int unit_;
  int channel_;
  std::string prefix_;
  std::tm start_time_{};
  std::unique_ptr<OutputFile> file_;
  std::string first_path_, last_path_;
  int files_ = 0;
  uint64_t lines_in_file_ = 0;
  uint32_t previous_ = 0;  // the run's first capture is measured from timer value 0
  uint64_t index_ = 0;
  uint64_t elapsed_ticks_ = 0;
  bool overflow_pending_ = false;
  bool done_ = false;
  std::string line_;
  std::atomic<uint64_t> captures_{0};
  std::atomic<int> fifo_fill_{0};
  std::atomic<uint64_t> overflows_{0};
};

// The pause between two rounds of reads follows the inputs: about kTargetFill captures per read
// keeps each read to one command (PELCOR_MAX_ENTRIES_PER_READ) and the FIFO less than half full, while slow
// inputs are read seldom, which is what keeps the CPU time low.
constexpr int kTargetFill = 200;
constexpr uint64_t kMinPeriodNs = 2'000'000;
constexpr uint64_t kMaxPeriodNs = 50'000'000;

// It grows by half at most per round, so that an input that has not begun yet (or a first round
// right after the start) cannot stretch it far at once.
uint64_t NextPeriod(uint64_t period, int most) {
  const uint64_t longest = period + period / 2;
  const uint64_t next =
      most > 0 ? std::min(longest, period * kTargetFill / static_cast<uint64_t>(most)) : longest;
  return std::clamp(next, kMinPeriodNs, kMaxPeriodNs);
}

// The reader of one unit: starts its channels, polls them until the run ends, then stops, drains
// and closes them. Runs on a thread of its own.
class UnitReader {
 public:
  UnitReader(const LogRequest& request, const LogEnvironment& environment, FirstError& error,
             std::vector<ChannelLog*> channels)
      : request_(request), environment_(environment), error_(error), channels_(std::move(channels)) {}

  void Run() {
    RunClock& clock = *environment_.clock;
    const uint64_t start = clock.NowNs();
    for (ChannelLog* channel : channels_) {
      if (StopWanted()) break;
      const PelcorResult r = Pelcor_Counter_Start(
          static_cast<int16_t>(channel->unit()), channel->channel(), static_cast<int8_t>(request_.edge),
          static_cast<int8_t>(request_.divider), static_cast<int8_t>(request_.base_timer));
      if (r != PELCOR_OK) {
        Fail(channel, "start", r);
        break;
      }
      started_.push_back(channel);
    }
    // Without a duration the run has no deadline: UINT64_MAX is never reached.
    const uint64_t deadline = request_.duration_ns ? start + *request_.duration_ns : UINT64_MAX;
    uint64_t last_flush = start;
    uint64_t cycle_start = start;
    uint64_t period = environment_.poll_period_ns;
    while (!StopWanted() && started_.size() == channels_.size()) {
      bool all_done = true;
      int most = 0;  // the fullest FIFO of this round
      for (ChannelLog* channel : started_) {
        if (channel->done()) continue;
        if (!Poll(*channel)) break;
        most = std::max(most, channel->fifo_fill());
        if (channel->done()) StopChannel(*channel);
        all_done = all_done && channel->done();
      }
      period = NextPeriod(period, most);
      if (error_.failed() || all_done) break;
      const uint64_t now = clock.NowNs();
      if (now - last_flush >= kFlushPeriodNs) {
        FlushAll();
        last_flush = now;
      }
      if (now >= deadline) break;
      cycle_start += period;
      if (cycle_start < now) cycle_start = now;
      clock.SleepUntilNs(deadline < cycle_start ? deadline : cycle_start);
    }
    for (ChannelLog* channel : started_) {
      if (!channel->done()) StopChannel(*channel);
    }
    for (ChannelLog* channel : channels_) {
      std::string message;
      if (!channel->Close(&message)) error_.Set(message);
    }
  }

 private:
  bool StopWanted() const {
    return error_.failed() ||
           (environment_.interrupted != nullptr && environment_.interrupted->load(std::memory_order_relaxed));
  }

  void Fail(const ChannelLog* channel, const char* what, PelcorResult result) {
    error_.Set(ChannelName(channel->unit(), channel->channel()) + ": " + what +
               " failed: " + ResultText(result));
  }

  // One FIFO read and its lines. False after a failure (already recorded).
  bool Poll(ChannelLog& channel) {
    int16_t n = kFifoDepth;
    const PelcorResult r = Pelcor_Fifo_Read(static_cast<int16_t>(channel.unit()), channel.channel(), &n,
                                            high_.data(), low_.data());
    if (r != PELCOR_OK) {
      Fail(&channel, "FIFO read", r);
      return false;
    }
    std::string message;
    if (!channel.Take(high_.data(), low_.data(), n, n == kFifoDepth, &message)) {
      error_.Set(message);
      return false;
    }
    return true;
  }

  // Stop command, then the FIFO until it is empty: what the unit captured before the stop is kept.
  void StopChannel(ChannelLog& channel) {
    const PelcorResult r = Pelcor_Counter_Stop(static_cast<int16_t>(channel.unit()), channel.channel());
    if (r != PELCOR_OK) {
      Fail(&channel, "stop", r);
      channel.set_done();
      return;
    }
    for (;;) {
      const uint64_t before = channel.captures();
      int16_t n = kFifoDepth;
      const PelcorResult read = Pelcor_Fifo_Read(static_cast<int16_t>(channel.unit()), channel.channel(), &n,
                                                 high_.data(), low_.data());
      if (read != PELCOR_OK) {
        Fail(&channel, "FIFO read", read);
        break;
      }
      if (n == 0) break;
      std::string message;
      if (!channel.Take(high_.data(), low_.data(), n, false, &message)) {
        error_.Set(message);
        break;
      }
      if (channel.captures() == before) break;  // the count was reached: the rest is not written
    }
    channel.set_done();
  }

  void FlushAll() {
    for (ChannelLog* channel : channels_) {
      std::string message;
      if (!channel->Flush(&message)) error_.Set(message);
    }
  }

  const LogRequest& request_;
  const LogEnvironment& environment_;
  FirstError& error_;
  std::vector<ChannelLog*> channels_;
  std::vector<ChannelLog*> started_;
  std::array<int32_t, kFifoDepth> high_{};
  std::array<int32_t, kFifoDepth> low_{};
};

// Waits until every wanted unit is filed, or the wait ends. The kit reports the units present at
// WDU_Init from its own thread, a moment after Pelcor_Load returns.
std::optional<int> MissingUnit(const std::vector<int>& units) {
  const auto deadline = std::chrono::steady_clock::now() + kUnitWait;
  for (;;) {
    std::optional<int> missing;
    for (int unit : units) {
      if (Pelcor_Chk(static_cast<int16_t>(unit)) != PELCOR_OK) {
        missing = unit;
        break;
      }
    }
    if (!missing || std::chrono::steady_clock::now() >= deadline) return missing;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One line of figures per channel when the terminal is wide enough, else the sums over all channels
// (with the fullest FIFO).
std::string StatusLine(const std::vector<std::unique_ptr<ChannelLog>>& channels, std::vector<uint64_t>& last,
                       double seconds, std::size_t columns) {
  std::ostringstream each;
  uint64_t all_captures = 0, all_rate = 0, all_overflows = 0;
  int fullest = 0;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const ChannelLog& channel = *channels[i];
    const uint64_t captures = channel.captures();
    const auto rate = static_cast<uint64_t>(static_cast<double>(captures - last[i]) / seconds + 0.5);
    last[i] = captures;
    const int fill = channel.fifo_fill() * 100 / kFifoDepth;
    if (i > 0) each << " | ";
    each << "U" << channel.unit() << " CH" << channel.channel() + 1 << " " << captures << " " << rate
         << "/s FIFO " << fill << "% ovf " << channel.overflows();
    all_captures += captures;
    all_rate += rate;
    all_overflows += channel.overflows();
    fullest = std::max(fullest, fill);
  }
  std::string line = each.str();
  if (line.size() <= columns) return line;
  std::ostringstream sums;
  sums << channels.size() << " channels: " << all_captures << " captures " << all_rate << "/s FIFO up to "
       << fullest << "% ovf " << all_overflows;
  line = sums.str();
  if (line.size() > columns) line.resize(columns);
  return line;
}

}  // namespace

RunClock& SteadyRunClock() {
  static SteadyClock clock;
  return clock;
}

std::string ResultText(int result) {
  switch (result) {
    case PELCOR_OK:
      return "success";
    case PELCOR_BAD_UNIT_ID:
      return "unit ID out of range (1)";
    case PELCOR_NO_DRIVER:
      return "no driver connection (2)";
    case PELCOR_NO_UNIT:
      return "the unit is not present (6)";
    case PELCOR_BAD_PARAMETER:
      return "parameter out of range (8)";
    case PELCOR_USB_ERROR:
      return "USB communication error (9)";
    default:
      return "result " + std::to_string(result);
  }
}

int RunLog(const LogRequest& request, const LogEnvironment& environment) {
  std::ostream& err = *environment.err;
  Pelcor_Load();
  struct Unloader {
    ~Unloader() { Pelcor_Unload(); }
  } unloader;

  if (const std::optional<int> missing = MissingUnit(request.units)) {
    err << "pelcor: unit " << *missing << " is not present\n";
    return kExitFailure;
  }

  std::vector<std::unique_ptr<ChannelLog>> channels;
  const bool name_unit = request.units.size() > 1;
  const std::tm start_time = environment.local_time();
  for (int unit : request.units) {
    for (int channel : request.channels) {
      channels.push_back(std::make_unique<ChannelLog>(request, unit, channel, name_unit));
      std::string message;
      if (!channels.back()->OpenFirst(start_time, &message)) {
        err << "pelcor: " << message << "\n";
        return kExitFailure;
      }
    }
  }

  FirstError error;
  std::vector<std::unique_ptr<UnitReader>> readers;
  for (std::size_t u = 0; u < request.units.size(); ++u) {
    std::vector<ChannelLog*> own;
    for (std::size_t c = 0; c < request.channels.size(); ++c) {
      own.push_back(channels[u * request.channels.size() + c].get());
    }
    readers.push_back(std::make_unique<UnitReader>(request, environment, error, std::move(own)));
  }
  std::atomic<std::size_t> finished{0};
  std::vector<std::thread> threads;
  for (auto& reader : readers) {
    threads.emplace_back([&reader, &finished] {
      reader->Run();
      finished.fetch_add(1, std::memory_order_release);
    });
  }

  std::vector<uint64_t> last(channels.size(), 0);
  auto last_status = std::chrono::steady_clock::now();
  bool status_shown = false;
  while (finished.load(std::memory_order_acquire) < threads.size()) {
    std::this_thread::sleep_for(kMainPoll);
    const auto now = std::chrono::steady_clock::now();
    if (environment.status_line && now - last_status >= kStatusPeriod) {
      const auto columns =
          static_cast<std::size_t>(environment.terminal_columns > 1 ? environment.terminal_columns - 1 : 1);
      const std::string line =
          StatusLine(channels, last, std::chrono::duration<double>(now - last_status).count(), columns);
      err << "\r" << line << "\x1b[K" << std::flush;
      status_shown = true;
      last_status = now;
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (status_shown) err << "\r\x1b[K" << std::flush;

  for (const auto& channel : channels) *environment.out << channel->Summary() << "\n";
  environment.out->flush();
  if (error.failed()) {
    err << "pelcor: " << error.message() << "\n";
    return kExitFailure;
  }
  return kExitDone;
}

int RunUnits(std::ostream& out, std::ostream& err, const std::atomic<bool>* interrupted) {
  Pelcor_Load();
  if (Pelcor_Chk(0) == PELCOR_NO_DRIVER) {
    err << "pelcor: cannot open the driver connection\n";
    return kExitFailure;
  }
  // The units present at the start arrive one after another: wait until the set has stood still.
  std::set<int> present;
  auto changed = std::chrono::steady_clock::now();
  const auto deadline = changed + kUnitWait;
  for (;;) {
    if (interrupted != nullptr && interrupted->load(std::memory_order_relaxed)) {
      Pelcor_Unload();
      return kExitInterrupted;
    }
    std::set<int> now_present;
    for (int16_t id = 0; id < PELCOR_UNIT_IDS; ++id) {
      if (Pelcor_Chk(id) == PELCOR_OK) now_present.insert(id);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now_present != present) {
      present = std::move(now_present);
      changed = now;
    } else if (now - changed >= kUnitsSettle || now >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Pelcor_Unload();
  for (int id : present) out << id << "\n";
  return kExitDone;
}

}  // namespace pelcor::cli
