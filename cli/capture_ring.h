// One channel's captures for every client of `pelcor serve`: a ring of the latest `capacity`
// captures, numbered from the first the ring ever took, and a cursor per client over it. A client
// that falls more than the ring behind loses its own oldest captures, and its next record says so;
// the others, and the files, lose nothing.
//
// Records are the FETCh? form: little-endian 64-bit words, bits 0-31 the timer value, bit 32 set
// when captures may be missing just before this one (the engine's overflow mark, or the cursor fell
// behind), bit 33 set on the first capture after a start; bits 34-63 zero.
//
// Threads: one producer (Put, BeginRun) and any number of readers (Fetch), each reader with cursors
// of its own; the calls lock the ring for their length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pelcor/acquisition_engine.h"

namespace pelcor::cli {

inline constexpr uint64_t kRecordMissedBit = uint64_t{1} << 32;
inline constexpr uint64_t kRecordFirstBit = uint64_t{1} << 33;
inline constexpr std::size_t kRecordBytes = 8;

class CaptureRing {
 public:
  // Where a client stands in one channel: the number of the next capture it takes.
  struct Cursor {
    uint64_t next = 0;
  };

  explicit CaptureRing(std::size_t capacity);

  // The next capture put is the first of a run.
  void BeginRun();
  // A cursor for a client that comes now: at the latest run's first capture, so that it gets the
  // run that goes on (or ended last) from its start, as far as the ring still holds it, and every
  // later one.
  Cursor Join() const;
  void Put(const Capture* captures, std::size_t n);

  // Appends the records from `cursor` on, oldest first, at most `max` of them, to `out`, and moves the
  // cursor past them. Returns how many.
  std::size_t Fetch(Cursor& cursor, uint64_t max, std::string& out) const;

  // Captures put since the ring was made.
  uint64_t total() const;
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr uint8_t kMissed = 1;
  static constexpr uint8_t kFirst = 2;

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<uint32_t> timers_;  // capture n at n % capacity_
  std::vector<uint8_t> flags_;    // kMissed, kFirst
  uint64_t end_ = 0;              // the number the next capture gets
  uint64_t run_start_ = 0;        // the number of the latest run's first capture
  bool first_next_ = false;
};

}  // namespace pelcor::cli
