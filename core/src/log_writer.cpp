/*
 * Writes run files line by line. AppendLine gathers bytes in pending_ and records where each line
 * ends. Flush writes those bytes and, on a write error, cuts the file back to its last whole line,
 * while committed_ counts the bytes already in the file. Once error_ is set, appends are dropped,
 * and Flush and Close report the error. Files are created exclusively, by a search for the first
 * free sequence number in names of the form prefix_NNN.ext.
 */
#include "pelcor/log_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "native_file.h"

namespace pelcor {
namespace {

using native::CloseFd;
using native::CreateExclusive;
using native::CutTo;
using native::RemovePath;
using native::WriteSome;

}  // namespace

// The sign is dropped and at least three digits are written: 7 becomes "007", -12 becomes "012"
// and 1234 stays "1234".
std::string SequenceText(int seq) {
  const long long magnitude = seq < 0 ? -static_cast<long long>(seq) : seq;
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%03lld", magnitude);
  return std::string(text, static_cast<std::size_t>(length));
}

std::string RunFileName(std::string_view prefix, int seq, std::string_view extension) {
  std::string name(prefix);
  name += '_';
  name += SequenceText(seq);
  name += extension;
  return name;
}

void LogWriter::Remove(const std::string& path) {
  RemovePath(path);
}

int LogWriter::CreateNew(const std::string& path, std::unique_ptr<LogWriter>* out) {
  const int fd = CreateExclusive(path);
  // The function returns 0 or an errno value, and EIO when the failure left errno unset.
  if (fd < 0) return errno != 0 ? errno : EIO;
  out->reset(new LogWriter(fd, path));
  return 0;
}

int LogWriter::CreateNextFree(const std::function<std::string(int seq)>& name_for, int first, int last,
                              std::unique_ptr<LogWriter>* out, Slot* slot) {
  // Numbers are tried in order until a result other than EEXIST, which is a success or a real
  // error. slot keeps the last number and path tried, and EEXIST means every one was taken.
  for (int seq = first; seq <= last; ++seq) {
    slot->seq = seq;
    slot->path = name_for(seq);
    const int error = CreateNew(slot->path, out);
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

LogWriter::~LogWriter() {
  if (fd_ >= 0) (void)CloseFd(fd_);  // Close() reports; a writer dropped without it has nobody to tell
}

void LogWriter::AppendLine(std::string_view bytes) {
  // Once an error is recorded, lines are silently dropped, and the error surfaces at Flush or
  // Close.
  if (error_ != 0) return;
  char* const at = LineRoom(bytes.size());
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  EndLine(at + bytes.size());
}

void LogWriter::Grow(std::size_t more) {
  // The capacity at least doubles, never goes below 4096 and always fits the request. With size
  // 3000, capacity 4096 and 2000 more bytes, the new capacity is 8192.
  const std::size_t capacity = std::max(size_ + more, std::max<std::size_t>(2 * capacity_, 4096));
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ != 0) std::memcpy(bigger.get(), pending_.get(), size_);
  pending_ = std::move(bigger);
  capacity_ = capacity;
}

LogWriter::FlushResult LogWriter::Flush() {
  // A closed writer reports EBADF.
  if (error_ != 0 || fd_ < 0) return {error_ != 0 ? error_ : EBADF, 0};
  std::size_t done = 0;
  while (done < size_) {
    const long long written = WriteSome(fd_, pending_.get() + done, size_ - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    // An interrupted write is retried, and a write of zero bytes counts as EIO.
    if (written < 0 && errno == EINTR) continue;
    error_ = written < 0 && errno != 0 ? errno : EIO;
    break;
  }
  std::size_t whole = line_ends_.size();
  if (error_ != 0) {
    // Keep the lines that reached the file whole; a torn last line is cut off.
    whole = 0;
    while (whole < line_ends_.size() && line_ends_[whole] <= done) ++whole;
    const std::size_t kept = whole == 0 ? 0 : line_ends_[whole - 1];
    if (kept < done) (void)CutTo(fd_, committed_ + kept);  // the write error is the one to report
    done = kept;
  }
  // Pending bytes are dropped even after an error. The result pairs the error with the number of
  // whole lines that reached the file.
  committed_ += done;
  size_ = 0;
  line_ends_.clear();
  return {error_, whole};
}

int LogWriter::Close() {
  if (fd_ < 0) return error_;
  (void)Flush();  // a failure stays in error_
  // A close failure is reported only when no earlier error is held.
  if (CloseFd(fd_) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
  fd_ = -1;
  return error_;
}

void LogWriter::CloseAndRemove() {
  // Pending bytes are thrown away unwritten, and the file is deleted regardless of any error.
  if (fd_ >= 0) (void)CloseFd(fd_);
  fd_ = -1;
  size_ = 0;
  line_ends_.clear();
  RemovePath(path_);
}

}  // namespace pelcor
