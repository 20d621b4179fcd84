// One log file on disk: created new (never an existing file opened or emptied), lines buffered in
// memory and handed to the operating system at each Flush, and never a torn line left behind. No Qt:
// the panel's log files and the command-line logger share it.
//
// Paths are UTF-8. Error numbers are errno values (EEXIST, ENOSPC, EFBIG, ...), also on Windows,
// where the C runtime maps its errors onto the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelcor {

// "001" .. "999", then "1000", "1001", ...: at least three digits, no sign (a negative number is
// written as its magnitude).
std::string SequenceText(int seq);

// The highest run number in a file name: the panel counts runs in 16 bits and never wraps.
inline constexpr int kLastRunNumber = 32767;
// prefix + "_" + SequenceText(seq) + extension: "run_CH1" and 3 give "run_CH1_003.dat".
std::string RunFileName(std::string_view prefix, int seq, std::string_view extension);

class LogWriter {
 public:
  // Creates `path` as a new, empty file, atomically: when a file or folder of that name exists,
  // nothing is touched and the result is EEXIST. 0 on success, with *out set; else an errno value.
  static int CreateNew(const std::string& path, std::unique_ptr<LogWriter>* out);

  struct Slot {
    int seq = 0;       // the number used
    std::string path;  // name_for(seq)
  };
  // Creates the file name_for(seq) for the first seq from `first` to `last` whose name is free
  // (CreateNew answers EEXIST for a taken one: another run's file, this program's or another's).
  // 0 on success with *out and *slot set; EEXIST when every number is taken; any other errno value
  // ends the search at once (a missing folder, no permission, ...), with slot->path naming the file
  // that failed.
  static int CreateNextFree(const std::function<std::string(int seq)>& name_for, int first, int last,
                            std::unique_ptr<LogWriter>* out, Slot* slot);

  ~LogWriter();  // closes without flushing; call Close to learn whether every line reached the file
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Buffers `bytes` (already in the file's encoding) followed by CR LF. Nothing is written before
  // Flush. Ignored after a failure.
  void AppendLine(std::string_view bytes);
  // A line written in place, for writers of many short lines: LineRoom gives room for `max_bytes` at
  // the end of the buffer, and EndLine(end) takes the bytes from there up to `end` as one line,
  // followed by CR LF. No other call comes between the two. After a failure the room is still
  // there, and EndLine ignores what was written into it.
  char* LineRoom(std::size_t max_bytes) {
    if (capacity_ - size_ < max_bytes + kLineEnd.size()) Grow(max_bytes + kLineEnd.size());
    return pending_.get() + size_;
  }
  void EndLine(char* end) {
    if (error_ != 0) return;
    std::memcpy(end, kLineEnd.data(), kLineEnd.size());
    size_ = static_cast<std::size_t>(end - pending_.get()) + kLineEnd.size();
    line_ends_.push_back(size_);
  }
  // Lines buffered since the last Flush.
  std::size_t PendingLines() const { return line_ends_.size(); }

  struct FlushResult {
    int error = 0;                  // 0 when every buffered line reached the file
    std::size_t lines_written = 0;  // buffered lines that reached the file whole, in order
  };
  // Hands the buffered lines to the operating system. When a write fails (a full disk, a file-size
  // limit), the file is cut back to the end of its last whole line, so that every line in it ends
  // with CR LF; lines_written says how many of the buffered lines it holds, the rest are dropped.
  // After a failure the writer stays failed: later Flush calls return the same error and write
  // nothing, so no line ever follows a gap.
  FlushResult Flush();
  // Flushes and closes. 0, or the errno value of the first failure (an earlier Flush's included).
  int Close();
  // Closes and deletes the file, which this writer created (a file whose header could not be written
  // is no run's file).
  void CloseAndRemove();
  // Deletes the file `path` (UTF-8), best effort: for a file that a finished writer created and that
  // turned out to be of no use.
  static void Remove(const std::string& path);

  const std::string& path() const { return path_; }
  // The errno value of the first failure, 0 while none.
  int error() const { return error_; }
  // Bytes in the file: everything flushed, header lines included.
  uint64_t size() const { return committed_; }

 private:
  static constexpr std::string_view kLineEnd = "\r\n";

  LogWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Makes room for `more` bytes after the buffered ones.
  void Grow(std::size_t more);

  int fd_ = -1;
  std::string path_;
  // The buffered lines: pending_[0, size_), in a buffer of capacity_ bytes whose rest is not
  // initialised (a std::string would fill each line's room before it is written).
  std::unique_ptr<char[]> pending_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<std::size_t> line_ends_;  // end offset in pending_ of each buffered line
  uint64_t committed_ = 0;              // file size after the last complete flush
  int error_ = 0;
};

}  // namespace pelcor
