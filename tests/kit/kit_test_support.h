// Shared by the kit's tests: a recorder for the kit's handlers and a fixture that gives each test
// an empty virtual bus on the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "environment.h"
#include "pelcor_config.h"
#include "wdapi1021.h"
#include "wdapi1021_virtual.h"

namespace wdapi::virt::test {

inline constexpr auto kDeadline = std::chrono::seconds(10);

// Sets (or, for null, unsets) an environment variable for the length of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      pelcor::testing::SetEnv(name, value);
    } else {
      pelcor::testing::UnsetEnv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      pelcor::testing::SetEnv(name_.c_str(), old_->c_str());
    } else {
      pelcor::testing::UnsetEnv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Handlers that behave like PELCORIO's: reset pipe 0x81, ask the unit ID, accept. Records what the
// kit reported and on which thread.
struct Recorder {
  struct Attach {
    WduDevice device;
    WduDeviceInfo info;
    std::thread::id thread;
    int unit_id;  // -1 when the query failed
  };
  struct Detach {
    WduDevice device;
    std::thread::id thread;
    uint32_t transfer_status;  // of on_detach, if set
  };

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Attach> attached;  // accepted or not
  std::vector<Detach> detached;
  std::atomic<int> attach_calls{0};
  // Set before WDU_Init; called without the recorder's lock.
  std::function<int32_t(WduDevice, int)> on_attach;
  std::function<uint32_t(WduDevice)> on_detach;

  WduEventTable table{&Recorder::OnAttach, &Recorder::OnDetach, nullptr, this};

  static int QueryUnitId(WduDevice device) {
    uint8_t byte = 0xF0;
    if (WDU_Transfer(device, 0x02, WDU_DIR_WRITE, 0, &byte, 1, nullptr, nullptr, 30000) != WDU_OK) return -1;
    if (WDU_Transfer(device, 0x83, WDU_DIR_READ, 0, &byte, 1, nullptr, nullptr, 30000) != WDU_OK) return -1;
    return byte;
  }

  static int32_t OnAttach(WduDevice device, const WduDeviceInfo* info, void* context) {
    auto* self = static_cast<Recorder*>(context);
    ++self->attach_calls;
    (void)WDU_ResetPipe(device, 0x81);  // as the library does; counted by the unit
    const int unit_id = QueryUnitId(device);
    const int32_t accept = self->on_attach ? self->on_attach(device, unit_id) : 1;
    {
      std::lock_guard lock(self->mu);
      self->attached.push_back({device, *info, std::this_thread::get_id(), unit_id});
    }
    self->cv.notify_all();
    return accept;
  }

  static void OnDetach(WduDevice device, void* context) {
    auto* self = static_cast<Recorder*>(context);
    const uint32_t status = self->on_detach ? self->on_detach(device) : 0;
    {
      std::lock_guard lock(self->mu);
      self->detached.push_back({device, std::this_thread::get_id(), status});
    }
    self->cv.notify_all();
  }

  // Waits until pred() holds (evaluated under the lock) or the deadline passes.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, pred);
  }

  WduDevice Attached(size_t i) {
    std::lock_guard lock(mu);
    return i < attached.size() ? attached[i].device : 0;
  }

  void Clear() {
    std::lock_guard lock(mu);
    attached.clear();
    detached.clear();
    attach_calls = 0;
  }
};

class KitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pelcor::testing::UnsetEnv("PELCOR_VIRTUAL_UNITS");
    pelcor::testing::UnsetEnv("PELCOR_VIRTUAL_LATENCY_US");
    UnplugAll();
    UseVirtualBackend(true);
    UseManualClock(true);
  }
  void TearDown() override {
    if (driver_ != 0) {
      EXPECT_EQ(WDU_Uninit(driver_), WDU_OK);
    }
    driver_ = 0;
    UnplugAll();
    UseVirtualBackend(false);
    UseManualClock(false);
  }

  uint32_t Open(uint16_t vendor = PELCOR_VENDOR_ID, uint32_t options = WDU_INIT_REPORT_PRESENT) {
    match_ = WduMatch{vendor, 0x0020, 0, 0, {0, 0}};
    return WDU_Init(&driver_, &match_, 1, &rec_.table, options);
  }

  Recorder rec_;
  WduMatch match_{};
  WduDriver driver_ = 0;
};

}  // namespace wdapi::virt::test
