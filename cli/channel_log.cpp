#include "channel_log.h"

#include <sstream>

#include "pelcor/result_text.h"
#include "pelcorio.h"

namespace pelcor::cli {

std::string ChannelName(int unit, int channel) {
  return "unit " + std::to_string(unit) + " Ch" + std::to_string(channel + 1);
}

std::string ChannelFilePrefix(const std::string& output, int unit, int channel, bool name_unit) {
  std::string prefix = output;
  if (name_unit) prefix += "_U" + std::to_string(unit);
  prefix += "_CH" + std::to_string(channel + 1);
  return prefix;
}

std::string ResultText(int result) {
  return std::string(pelcor::ResultText(result, TextLanguage::kEnglish)) + " (" + std::to_string(result) +
         ")";
}

RunSidecar ChannelSidecar(const std::string& software, const std::vector<std::string>& command_line,
                          const std::string& run_id, const LogFormat& format, const RunSettings& settings,
                          int unit, int channel) {
  RunSidecar sidecar;
  sidecar.software = software;
  sidecar.host = HostName();
  sidecar.command = command_line;
  sidecar.run_id = run_id.empty() ? NewRunId() : run_id;
  sidecar.format = std::string(format.name);
  sidecar.unit = unit;
  sidecar.channel = channel + 1;
  sidecar.base = std::string(kBaseTimerTexts[static_cast<std::size_t>(settings.base_timer)]);
  sidecar.divider = 1;
  for (int i = 0; i < settings.divider; ++i) sidecar.divider *= 10;
  sidecar.edge = settings.edge == 0 ? "rising" : "falling";
  return sidecar;
}

bool ChannelLog::OpenFirst(const std::tm& start_time, std::string* error) {
  request_.settings.start_time = start_time;
  lines_ = MakeLineWriter(*request_.format, request_.settings);
  return OpenFile(1, error);
}

bool ChannelLog::Write(const Capture* captures, std::size_t n, std::string* error) {
  for (std::size_t i = 0; i < n && !done_; ++i) {
    if (file_ == nullptr) return Failed("no file for " + name(), error);
    const uint32_t capture = captures[i].timer;
    if (request_.split != 0 && lines_in_file_ == request_.split) {
      if (!CloseFile(error, false)) return Failed(*error, error);
      if (!OpenFile(seq_ + 1, error)) return Failed(*error, error);
    }
    ++line_capture_.index;
    line_capture_.previous = line_capture_.capture;
    line_capture_.capture = capture;
    // Modulo 2^32, like the unit's timer.
    if (line_capture_.index > 1) {
      const auto ticks = static_cast<uint32_t>(capture - line_capture_.previous);
      line_capture_.elapsed_ticks += ticks;
      if (!captures[i].overflow) {
        ++unmarked_intervals_;
        unmarked_ticks_ += ticks;
      }
    }
    line_capture_.fifo_overflow = captures[i].overflow;
    file_->AppendLine(*lines_, line_capture_);
    ++lines_in_file_;
    if (captures[i].overflow) ++marks_in_file_;
    captures_.store(line_capture_.index, std::memory_order_relaxed);
    if (request_.count && line_capture_.index >= *request_.count) done_ = counted_ = true;
  }
  return true;
}

double ChannelLog::input_hz() const {
  if (unmarked_ticks_ == 0) return 0;
  const double tick_s =
      static_cast<double>(kTenthsOfUsPerTick[static_cast<std::size_t>(request_.settings.base_timer)]) * 1e-7;
  return static_cast<double>(unmarked_intervals_) / (static_cast<double>(unmarked_ticks_) * tick_s);
}

void ChannelLog::SetFigures(const ChannelStatus& status) {
  fifo_fill_.store(status.fifo_count, std::memory_order_relaxed);
  overflows_.store(status.fifo_full_visits, std::memory_order_relaxed);
  queue_dropped_ = status.queue_dropped;
  lost_at_end_ = status.lost_at_end;
}

bool ChannelLog::Started(const ChannelStatus& status, std::string* error) {
  if (!request_.sidecar) return true;
  request_.sidecar->start_utc_ns = status.start_utc_ns;
  request_.sidecar->start_uncertainty_ns = status.start_uncertainty_ns;
  if (!sidecar_ || failed_) return true;
  sidecar_->start_utc_ns = status.start_utc_ns;
  sidecar_->start_uncertainty_ns = status.start_uncertainty_ns;
  return WriteSidecar(error) || Failed(*error, error);
}

bool ChannelLog::WriteSidecar(std::string* error) {
  return ReplaceFileWith(SidecarPath(file_ != nullptr ? file_->path() : paths_.back().second),
                         SidecarJson(*sidecar_), error);
}

bool ChannelLog::Flush(std::string* error) {
  if (file_ == nullptr || failed_) return true;
  return file_->Flush(error) || Failed(*error, error);
}

bool ChannelLog::Close(std::string* error) {
  if (file_ == nullptr) return true;
  if (failed_) {
    std::string ignored;  // the failure was reported when it happened
    (void)CloseFile(&ignored, true);
    return true;
  }
  return CloseFile(error, true) || Failed(*error, error);
}

std::string ChannelLog::Summary() const {
  std::ostringstream text;
  text << name() << ": " << held_ << " captures, " << overflows() << " FIFO overflows, ";
  if (queue_dropped_ != 0) text << queue_dropped_ << " captures dropped by a full queue, ";
  if (lost_at_end()) text << "captures lost after the last line, ";
  if (paths_.empty()) {
    text << "no file";
  } else if (paths_.size() == 1) {
    text << paths_.front().second;
  } else {
    // Runs of consecutive numbers as "first .. last": another run's files between them are not ours.
    text << paths_.size() << " files ";
    for (std::size_t i = 0; i < paths_.size();) {
      std::size_t j = i;
      while (j + 1 < paths_.size() && paths_[j + 1].first == paths_[j].first + 1) ++j;
      text << (i > 0 ? ", " : "") << paths_[i].second;
      if (j > i) text << (j == i + 1 ? ", " : " .. ") << paths_[j].second;
      i = j + 1;
    }
  }
  return text.str();
}

bool ChannelLog::Failed(const std::string& message, std::string* error) {
  failed_ = true;
  done_ = true;
  *error = message;
  return false;
}

bool ChannelLog::OpenFile(int first_seq, std::string* error) {
  file_ = OutputFile::CreateNextFree(request_.prefix, request_.format->extension, first_seq, error);
  if (file_ == nullptr) return false;
  // A number is free when its sidecar's name is free too: a sidecar left without its file is never
  // overwritten.
  while (request_.sidecar && PathIsTaken(SidecarPath(file_->path()))) {
    const int taken = file_->seq();
    file_->Discard();
    file_ = OutputFile::CreateNextFree(request_.prefix, request_.format->extension, taken + 1, error);
    if (file_ == nullptr) return false;
  }
  header_lines_ = 0;
  for (const std::string& line : request_.format->header(request_.settings)) {
    file_->AppendLine(line);
    ++header_lines_;
  }
  if (!file_->Flush(error)) {
    file_->Discard();
    file_.reset();
    return false;
  }
  seq_ = file_->seq();
  lines_in_file_ = 0;
  marks_in_file_ = 0;
  if (request_.sidecar) {
    sidecar_ = request_.sidecar;
    sidecar_->file = FileNamePart(file_->path());
    sidecar_->part = static_cast<int>(paths_.size()) + 1;
    if (!paths_.empty()) sidecar_->previous_file = FileNamePart(paths_.back().second);
  }
  paths_.emplace_back(seq_, file_->path());
  if (sidecar_ && !WriteSidecar(error)) {
    file_->Discard();
    file_.reset();
    paths_.pop_back();
    return false;
  }
  return true;
}

// `last`: the run's last file, after which captures may have been lost (lost_at_end).
bool ChannelLog::CloseFile(std::string* error, bool last) {
  const bool ok = file_->Close(error);
  const uint64_t rows = file_->lines_held() > header_lines_ ? file_->lines_held() - header_lines_ : 0;
  held_ += rows;
  file_.reset();
  if (!sidecar_) return ok;
  // Whole when every line handed to it reached it; otherwise the sidecar says what it holds.
  sidecar_->complete = ok;
  sidecar_->end_utc_ns = UtcNowNs();
  sidecar_->rows = rows;
  sidecar_->overflow_marks = marks_in_file_;
  sidecar_->lost_at_end = last && lost_at_end();
  std::string sidecar_error;
  const bool written = WriteSidecar(&sidecar_error);
  sidecar_.reset();
  if (ok && !written) *error = sidecar_error;
  return ok && written;
}

}  // namespace pelcor::cli
