// The kit's C API as its caller uses it in tests: a command written to a unit and its reply read
// back, and the handlers' record of what the kit reported, on which thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "wait_for.h"
#include "wdapi1021.h"

namespace pelcor::testing {

// The unit's pipes: commands go out on 0x02, replies come in on 0x83; 0x81 carries nothing.
inline constexpr uint32_t kPipeCommand = 0x02;
inline constexpr uint32_t kPipeReply = 0x83;
inline constexpr uint32_t kPipeAux = 0x81;
inline constexpr uint32_t kTransferTimeoutMs = 30000;  // what PELCORIO passes
inline constexpr uint8_t kCmdUnitId = 0xF0;

inline uint32_t Write(WduDevice device, std::vector<uint8_t> bytes,
                      uint32_t timeout_ms = kTransferTimeoutMs) {
  uint32_t moved = 0;
  return WDU_Transfer(device, kPipeCommand, WDU_DIR_WRITE, 0, bytes.data(),
                      static_cast<uint32_t>(bytes.size()), &moved, nullptr, timeout_ms);
}

struct ReadResult {
  uint32_t status;
  std::vector<uint8_t> bytes;  // the bytes moved
};

// One read of up to `length` bytes on the reply pipe.
inline ReadResult Read(WduDevice device, uint32_t length, uint32_t timeout_ms = kTransferTimeoutMs) {
  std::vector<uint8_t> buffer(length);
  uint32_t moved = 0;
  const uint32_t status =
      WDU_Transfer(device, kPipeReply, WDU_DIR_READ, 0, buffer.data(), length, &moved, nullptr, timeout_ms);
  // A copy of the bytes moved rather than a resize: GCC 12 sees a resize here as a possible overflow.
  const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(moved, length));
  return {status, std::vector<uint8_t>(buffer.begin(), end)};
}

// Handlers that do with a new unit what PELCORIO does: reset pipe 0x81 and ask for the unit ID;
// then accept it (or what `on_attach` says). They record what the kit reported and on which thread,
// and count the calls that come after Close.
class KitEvents {
 public:
  struct Attach {
    WduDevice device;
    WduDeviceInfo info;
    std::thread::id thread;
    uint32_t reset_status;
    uint32_t query_status;
    int unit_id;  // -1 when the query failed
  };
  struct Detach {
    WduDevice device;
    std::thread::id thread;
    uint32_t transfer_status;  // of on_detach, if set
  };

  // Set before WDU_Init; called on the kit's thread without the record's lock.
  std::function<int32_t(WduDevice device, int unit_id)> on_attach;
  std::function<uint32_t(WduDevice device)> on_detach;

  const WduEventTable& table() const { return table_; }

  // Wait until the n-th attach (or detach) has been recorded; false at the deadline.
  bool WaitForAttaches(size_t n) {
    return Wait([&] { return attached_.size() >= n; });
  }
  bool WaitForDetaches(size_t n) {
    return Wait([&] { return detached_.size() >= n; });
  }
  // Waits for the n-th attach (1-based) and returns it; a failure of the test when none comes.
  Attach WaitForAttach(size_t n) {
    EXPECT_TRUE(WaitForAttaches(n)) << "attach " << n;
    std::lock_guard lock(mutex_);
    return attached_.size() >= n ? attached_[n - 1] : Attach{};
  }

  std::vector<Attach> attached() {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  std::vector<Detach> detached() {
    std::lock_guard lock(mutex_);
    return detached_;
  }
  std::vector<WduDevice> detached_devices() {
    std::vector<WduDevice> devices;
    for (const Detach& d : detached()) devices.push_back(d.device);
    return devices;
  }
  // Attach handler calls, the units refused included; counted before the handler does anything.
  int attach_calls() const { return attach_calls_.load(); }

  // From here on a handler call is a fault.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Handler calls are welcome again, for the next connection.
  void Reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  int calls_after_close() {
    std::lock_guard lock(mutex_);
    return calls_after_close_;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    attached_.clear();
    detached_.clear();
    attach_calls_ = 0;
  }

 private:
  template <class Pred>
  bool Wait(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitDeadline, pred);
  }

  static int32_t OnAttach(WduDevice device, const WduDeviceInfo* info, void* context) {
    auto* self = static_cast<KitEvents*>(context);
    ++self->attach_calls_;
    Attach attach{device, *info, std::this_thread::get_id(), WDU_ResetPipe(device, kPipeAux), 0, -1};
    attach.query_status = Write(device, {kCmdUnitId});
    if (attach.query_status == WDU_OK) {
      const ReadResult reply = Read(device, 1);
      attach.query_status = reply.status;
      if (reply.status == WDU_OK && reply.bytes.size() == 1) attach.unit_id = reply.bytes[0];
    }
    const int32_t accept = self->on_attach ? self->on_attach(device, attach.unit_id) : 1;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_after_close_ += self->closed_ ? 1 : 0;
      self->attached_.push_back(attach);
    }
    self->changed_.notify_all();
    return accept;
  }

  static void OnDetach(WduDevice device, void* context) {
    auto* self = static_cast<KitEvents*>(context);
    const uint32_t status = self->on_detach ? self->on_detach(device) : 0;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_after_close_ += self->closed_ ? 1 : 0;
      self->detached_.push_back({device, std::this_thread::get_id(), status});
    }
    self->changed_.notify_all();
  }

  const WduEventTable table_{&KitEvents::OnAttach, &KitEvents::OnDetach, nullptr, this};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Attach> attached_;  // accepted or not
  std::vector<Detach> detached_;
  std::atomic<int> attach_calls_{0};
  bool closed_ = false;
  int calls_after_close_ = 0;
};

}  // namespace pelcor::testing
