// What `pelcor serve` serves, apart from the network: the units' channels on the acquisition
// engine, shared by every client. Each channel's settings (base timer, divider, edge) are the
// unit's, whoever set them; a running channel's captures go into a ring that every client reads with
// a cursor of its own, into the figures its queries answer, and with --output into numbered log
// files exactly as `pelcor log` writes them, each with its sidecar (a new file at each start, closed
// whole at the stop).
//
// Threads: Start, Stop, Reset and StopAll may wait for a unit (one visit and a command's transfers)
// and belong on a thread that no client waits on but the one that asked; Pump and Flush run on one
// thread, the one that moves captures from the engine; everything else answers at once, from any
// thread. Start, Stop, Reset and StopAll run one at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_ring.h"
#include "channel_log.h"
#include "pelcor/acquisition_engine.h"
#include "pelcor/capture_statistics.h"
#include "pelcor/log_format.h"

namespace pelcor::cli {

// --output: every run's files.
struct ServeOutput {
  std::string base;  // /data/run gives /data/run_U0_CH1_001.csv
  const LogFormat* format = &LogFormats().front();
  uint64_t split = 0;  // data lines per file; 0: one file per run
  int display_mode = kModeHms;
  // What each file's sidecar says of the program (AppEnvironment's software and command line).
  std::string software;
  std::vector<std::string> command_line;
};

struct ServeOptions {
  std::size_t ring_capacity = std::size_t{1} << 20;  // captures per channel kept for the clients
  std::optional<ServeOutput> output;
  std::function<std::tm()> local_time;  // for the dat header; null: a zeroed time
};

// A channel's settings, as the unit takes them.
struct ChannelSettings {
  int base_timer = 0;
  int divider = 0;
  int edge = 0;
};

// count, mean, stddev, min and max of the intervals since the start, in seconds; nothing where
// there is no value (no interval; fewer than two for the deviation).
struct IntervalFigures {
  uint64_t count = 0;
  std::optional<double> mean, stddev, minimum, maximum;
};

class ServeInstrument {
 public:
  static constexpr int kUnitIds = 256;  // what a client may name; the engine runs 0..3
  static constexpr int kChannels = AcquisitionEngine::kUnits * PELCOR_CHANNELS_PER_UNIT;

  // The engine must outlive the instrument.
  ServeInstrument(AcquisitionEngine& engine, ServeOptions options);
  ~ServeInstrument();
  ServeInstrument(const ServeInstrument&) = delete;
  ServeInstrument& operator=(const ServeInstrument&) = delete;

  // The SCPI result of each: 0, or the error number, with *detail the library's or the file's
  // message for an execution error (-200).

  // Changes a setting; -221 while the channel runs.
  int SetBaseTimer(int unit, int channel, int base_timer);
  int SetDivider(int unit, int channel, int divider);
  int SetEdge(int unit, int channel, int edge);
  ChannelSettings Settings(int unit, int channel) const;

  // Starts the channel with its settings; one that runs already goes on untouched. A failure of the
  // start or of the first file's creation leaves the channel stopped.
  int Start(int unit, int channel, std::string* detail);
  // Stops the channel; with StopMode::kDrain what its FIFO holds still reaches the clients and the
  // files. A channel that is not running is left alone.
  int Stop(int unit, int channel, StopMode mode, std::string* detail);
  // Stops every channel (drained) and sets every channel of every unit ID to 100 ns, 1/1, rising.
  int Reset(std::string* detail);
  // Stops every running channel; at the end of the serve.
  void StopAll(StopMode mode);

  // Moves what the engine gathered into the rings, the figures and the files, and ends the runs of
  // channels whose unit or file failed.
  void Pump();
  // Hands the files' lines to the operating system (every 100 ms or so).
  void Flush();

  bool Running(int unit, int channel) const;
  // A cursor for a client that comes now (CaptureRing::Join); for a channel that never ran, at the
  // start of the ring it will have.
  CaptureRing::Cursor JoinCursor(int unit, int channel) const;
  // CaptureRing::Fetch on the channel's ring; nothing for a channel that never ran.
  std::size_t Fetch(int unit, int channel, CaptureRing::Cursor& cursor, uint64_t max, std::string& out) const;
  // The latest interval in seconds; nothing before the run's second capture.
  std::optional<double> LatestInterval(int unit, int channel) const;
  IntervalFigures Figures(int unit, int channel) const;
  // The IDs of the units present, ascending.
  std::vector<int> Units() const;

  // Lines for standard error since the last call: a unit or a file that failed and ended a run.
  std::vector<std::string> TakeMessages();
  // Whether a unit or a file failed during the serve.
  bool failed() const;
  // One line per finished run, in the order they ended: "unit 0 Ch1: 20 captures, 0 FIFO
  // overflows, /data/run_U0_CH1_001.csv".
  std::vector<std::string> Summaries() const;

 private:
  struct Channel;
  Channel* Served(int unit, int channel) const;
  int Change(int unit, int channel, int ChannelSettings::*field, int value);
  int StopLocked(int unit, int channel, StopMode mode, std::string* detail);
  // Under the channel's run lock: takes everything the engine holds for it. False when a file
  // refused lines (the message is in *error).
  bool PumpLocked(Channel& channel, std::string* error);
  // Under the run lock: the last captures, the files closed, the summary; the channel is stopped.
  void FinishLocked(Channel& channel, const ChannelStatus& status);
  void Report(std::string message, bool failure);

  AcquisitionEngine& engine_;
  ServeOptions options_;
  std::mutex control_mu_;           // Start, Stop, Reset and StopAll, one at a time
  mutable std::mutex settings_mu_;  // settings_ and each channel's `running`
  std::array<std::array<ChannelSettings, PELCOR_CHANNELS_PER_UNIT>, kUnitIds> settings_{};
  std::array<std::unique_ptr<Channel>, kChannels> channels_;
  mutable std::mutex report_mu_;
  std::vector<std::string> messages_;
  std::vector<std::string> summaries_;
  bool failed_ = false;
};

}  // namespace pelcor::cli
