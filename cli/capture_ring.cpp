/*
 * Keeps one channel's captures in two parallel arrays indexed by capture number modulo capacity,
 * and serves them as 8-byte FETCh? records. Put stores under the lock and advances end_; BeginRun
 * marks the next put as a run's first; Join gives a cursor at that run's start; Fetch moves a
 * lagging cursor up to the oldest held capture and marks the jump on its first record.
 */
#include "capture_ring.h"

#include <algorithm>

namespace pelcor::cli {

CaptureRing::CaptureRing(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), timers_(capacity_), flags_(capacity_) {}

void CaptureRing::BeginRun() {
  std::lock_guard lock(mu_);
  run_start_ = end_;
  first_next_ = true;
}

void CaptureRing::Put(const Capture* captures, std::size_t n) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = end_ % capacity_;
    timers_[at] = captures[i].timer;
    flags_[at] = static_cast<uint8_t>((captures[i].overflow ? kMissed : 0) | (first_next_ ? kFirst : 0));
    first_next_ = false;
    ++end_;
  }
}

std::size_t CaptureRing::Fetch(Cursor& cursor, uint64_t max, std::string& out) const {
  std::lock_guard lock(mu_);
  // With capacity 4 and end_ 10, captures 6..9 remain; a cursor at 3 restarts at 6 and that record
  // gets bit 32.
  const uint64_t oldest = end_ > capacity_ ? end_ - capacity_ : 0;
  const bool fell_behind = cursor.next < oldest;
  const uint64_t next = fell_behind ? oldest : cursor.next;
  const auto n = static_cast<std::size_t>(std::min<uint64_t>(max, end_ - next));
  if (n == 0) return 0;  // a cursor that fell behind stays behind until a record can say so
  const std::size_t start = out.size();
  out.resize(start + n * kRecordBytes);
  auto* bytes = reinterpret_cast<unsigned char*>(out.data() + start);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (next + i) % capacity_;
    const uint8_t flags = flags_[at];
    const uint32_t timer = timers_[at];
    bytes[0] = static_cast<unsigned char>(timer);
    bytes[1] = static_cast<unsigned char>(timer >> 8);
    bytes[2] = static_cast<unsigned char>(timer >> 16);
    bytes[3] = static_cast<unsigned char>(timer >> 24);
    bytes[4] = static_cast<unsigned char>(((flags & kMissed) != 0 || (i == 0 && fell_behind) ? 1 : 0) |
                                          ((flags & kFirst) != 0 ? 2 : 0));
    bytes[5] = bytes[6] = bytes[7] = 0;
    bytes += kRecordBytes;
  }
  cursor.next = next + n;
  return n;
}

CaptureRing::Cursor CaptureRing::Join() const {
  std::lock_guard lock(mu_);
  return Cursor{run_start_};
}

uint64_t CaptureRing::total() const {
  std::lock_guard lock(mu_);
  return end_;
}

}  // namespace pelcor::cli
