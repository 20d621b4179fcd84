// The files a command-line run writes, over the shared LogWriter: numbered names that never
// overwrite an existing file, lines of already encoded bytes ended by CR LF, and failures as one line
// that names the file and the reason (in English, with the system's text for the errno value).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pelcor/log_format.h"
#include "pelcor/log_writer.h"

namespace pelcor {

class OutputFile {
 public:
  // Creates RunFileName(prefix, n, extension) for the first n from `first_seq` to kLastRunNumber
  // whose name is free; an existing file is never opened. On failure returns null with *error set.
  static std::unique_ptr<OutputFile> CreateNextFree(const std::string& prefix, std::string_view extension,
                                                    int first_seq, std::string* error);
  // Creates `path`, which must not exist yet.
  static std::unique_ptr<OutputFile> CreateNew(const std::string& path, std::string* error);

  const std::string& path() const { return writer_->path(); }
  int seq() const { return seq_; }

  void AppendLine(std::string_view encoded) { writer_->AppendLine(encoded); }
  // A data line, written by the channel's line writer straight into the buffer.
  void AppendLine(LineWriter& lines, const CaptureLine& capture) { lines.Append(capture, *writer_); }
  // Hands the buffered lines to the operating system. On failure the file keeps its whole lines
  // only, takes no more, and *error names it and the reason.
  bool Flush(std::string* error);
  // Flushes and closes.
  bool Close(std::string* error);
  // The lines that reached the file whole (header lines included); lines still buffered or refused
  // by a failed write are not counted.
  uint64_t lines_held() const { return lines_held_; }
  // Closes and deletes the file (one whose header could not be written is no run's file).
  void Discard() { writer_->CloseAndRemove(); }

 private:
  OutputFile(std::unique_ptr<LogWriter> writer, int seq) : writer_(std::move(writer)), seq_(seq) {}
  std::unique_ptr<LogWriter> writer_;
  int seq_ = 0;
  uint64_t lines_held_ = 0;
};

}  // namespace pelcor
