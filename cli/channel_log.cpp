#include "channel_log.h"

#include <sstream>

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
    case kQueueNoMemory:
      return "not enough memory for the channel's queue (34)";
    default:
      return "result " + std::to_string(result);
  }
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
      if (!CloseFile(error)) return Failed(*error, error);
      if (!OpenFile(seq_ + 1, error)) return Failed(*error, error);
    }
    ++line_capture_.index;
    line_capture_.previous = line_capture_.capture;
    line_capture_.capture = capture;
    // Modulo 2^32, like the unit's timer.
    if (line_capture_.index > 1)
      line_capture_.elapsed_ticks += static_cast<uint32_t>(capture - line_capture_.previous);
    line_capture_.fifo_overflow = captures[i].overflow;
    file_->AppendLine(*lines_, line_capture_);
    ++lines_in_file_;
    captures_.store(line_capture_.index, std::memory_order_relaxed);
    if (request_.count && line_capture_.index >= *request_.count) done_ = counted_ = true;
  }
  return true;
}

void ChannelLog::SetFigures(const ChannelStatus& status) {
  fifo_fill_.store(status.fifo_count, std::memory_order_relaxed);
  overflows_.store(status.fifo_full_visits, std::memory_order_relaxed);
  queue_dropped_ = status.queue_dropped;
  lost_at_end_ = status.lost_at_end;
}

bool ChannelLog::Flush(std::string* error) {
  if (file_ == nullptr || failed_) return true;
  return file_->Flush(error) || Failed(*error, error);
}

bool ChannelLog::Close(std::string* error) {
  if (file_ == nullptr) return true;
  if (failed_) {
    std::string ignored;  // the failure was reported when it happened
    (void)CloseFile(&ignored);
    return true;
  }
  return CloseFile(error) || Failed(*error, error);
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
  paths_.emplace_back(seq_, file_->path());
  lines_in_file_ = 0;
  return true;
}

bool ChannelLog::CloseFile(std::string* error) {
  const bool ok = file_->Close(error);
  if (file_->lines_held() > header_lines_) held_ += file_->lines_held() - header_lines_;
  file_.reset();
  return ok;
}

}  // namespace pelcor::cli
