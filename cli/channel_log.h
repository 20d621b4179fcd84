// One channel's run written into numbered log files, as `pelcor log` and `pelcor serve --output`
// write them: the format's header and data lines, the run's first capture measured from timer value
// 0, a new numbered file every `split` lines, never an existing file opened, every file closed on a
// whole line. Also the library's result codes in words, for the commands' messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelcor/acquisition_engine.h"
#include "pelcor/log_format.h"
#include "pelcor/output_file.h"
#include "pelcor/run_sidecar.h"
#include "pelcor/timer_settings.h"

namespace pelcor::cli {

// What a channel's files are to be.
struct ChannelLogRequest {
  const LogFormat* format = &LogFormats().front();
  RunSettings settings;           // all but the start time, which OpenFirst takes
  std::string prefix;             // file names: prefix + "_001" + the format's extension
  uint64_t split = 0;             // data lines per file; 0: one file for the run
  std::optional<uint64_t> count;  // captures to write; none: no limit
  // Each file's sidecar (run_sidecar.h) is made from this one: what the run shares (software, host,
  // command, run ID, unit, channel, settings). None: no sidecars.
  std::optional<RunSidecar> sidecar;
};

// The sidecar of a channel's run with what it shares filled in: a new run ID unless `run_id` is given.
RunSidecar ChannelSidecar(const std::string& software, const std::vector<std::string>& command_line,
                          const std::string& run_id, const LogFormat& format, const RunSettings& settings,
                          int unit, int channel);

// "unit 0 Ch1" (channel 0..2).
std::string ChannelName(int unit, int channel);
// The prefix of a channel's file names: "/data/run_CH1", or with `name_unit` "/data/run_U0_CH1".
std::string ChannelFilePrefix(const std::string& output, int unit, int channel, bool name_unit);
// A result code of the library in words: "the unit is not present (6)".
std::string ResultText(int result);

// One channel's run: its files, and the figures a status line shows. Written by one thread at a time;
// the figures (captures, fifo_fill, overflows) may be read from any thread.
class ChannelLog {
 public:
  ChannelLog(ChannelLogRequest request, int unit, int channel)
      : request_(std::move(request)), unit_(unit), channel_(channel) {}

  int16_t unit() const { return static_cast<int16_t>(unit_); }
  int8_t channel() const { return static_cast<int8_t>(channel_); }
  std::string name() const { return ChannelName(unit_, channel_); }
  bool done() const { return done_; }
  // No more lines: the count is reached, or the run ends for this channel.
  void set_done() { done_ = true; }
  bool failed() const { return failed_; }

  // Creates the run's first file and writes its header. False with *error set when it cannot.
  bool OpenFirst(const std::tm& start_time, std::string* error);

  // Writes captures taken from the engine, in order. Returns false on a write failure; the channel
  // then takes no more lines.
  bool Write(const Capture* captures, std::size_t n, std::string* error);

  void SetFigures(const ChannelStatus& status);
  // The channel has started: its sidecar gets the start's UTC time and uncertainty from `status`.
  // False with *error set when the sidecar cannot be written (the run then takes no more lines).
  bool Started(const ChannelStatus& status, std::string* error);

  bool Flush(std::string* error);
  // Closes the file; a failure reported before is not reported again.
  bool Close(std::string* error);

  uint64_t captures() const { return captures_.load(std::memory_order_relaxed); }
  int fifo_fill() const { return fifo_fill_.load(std::memory_order_relaxed); }
  uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }
  // The input's rate (edges after the divider per second) from the intervals written without a mark;
  // 0 before there are any.
  double input_hz() const;
  // Captures were lost after the last line, where no overflow mark can tell of them. Not after the
  // line the count asked for: what came after it was not wanted.
  bool lost_at_end() const { return lost_at_end_ && !counted_; }

  // After Close: "unit 0 Ch1: 20 captures, 0 FIFO overflows, /data/run_CH1_001.dat", with what the
  // files hold, not what was handed to them (and "captures lost after the last line, " before the
  // files when lost_at_end()).
  std::string Summary() const;

 private:
  bool Failed(const std::string& message, std::string* error);
  bool OpenFile(int first_seq, std::string* error);
  bool CloseFile(std::string* error, bool last);
  bool WriteSidecar(std::string* error);

  ChannelLogRequest request_;  // with the run's start time once OpenFirst ran
  int unit_;
  int channel_;
  std::unique_ptr<OutputFile> file_;
  std::vector<std::pair<int, std::string>> paths_;  // the numbers and names of the files this run made
  int seq_ = 0;
  uint64_t header_lines_ = 0;
  uint64_t lines_in_file_ = 0;
  uint64_t marks_in_file_ = 0;
  std::optional<RunSidecar> sidecar_;  // the current file's
  uint64_t held_ = 0;                  // data lines in the closed files
  CaptureLine line_capture_;  // the last capture written; the run's first is measured from timer value 0
  bool done_ = false;
  bool counted_ = false;  // done at the count
  bool failed_ = false;
  bool lost_at_end_ = false;
  std::unique_ptr<LineWriter> lines_;  // the run's data lines, across its files
  uint64_t queue_dropped_ = 0;
  uint64_t unmarked_intervals_ = 0;  // intervals written without an overflow mark, and their ticks
  uint64_t unmarked_ticks_ = 0;
  std::atomic<uint64_t> captures_{0};
  std::atomic<int> fifo_fill_{0};
  std::atomic<uint64_t> overflows_{0};
};

}  // namespace pelcor::cli
