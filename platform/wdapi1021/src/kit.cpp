// The kit core: the C API, the driver connection, the device handle table and the event thread
// that turns the backend's arrivals and departures into calls of the caller's handlers.
//
// Locks, never nested: api_mu_ serialises WDU_Init and WDU_Uninit; queue_mu_ guards the event
// queue; table_mu_ guards the handle table. No lock is held while a handler or a transfer runs.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backend.h"
#include "module_hold.h"
#include "unit_facts.h"

namespace wdapi {

bool Matches(const WduMatch& match, const WduDeviceInfo& info, uint8_t device_class,
             uint8_t interface_class) {
  return (match.vendor_id == 0 || match.vendor_id == info.vendor_id) &&
         (match.product_id == 0 || match.product_id == info.product_id) &&
         (match.device_class == 0 || match.device_class == device_class) &&
         (match.interface_class == 0 || match.interface_class == interface_class);
}

namespace {

// A device handle is (generation << kIndexBits) | (slot index + 1): never 0, and a slot's
// generation moves on every time it is freed, so an old handle never names a new device.
constexpr unsigned kIndexBits = 10;
constexpr uintptr_t kIndexMask = (uintptr_t{1} << kIndexBits) - 1;
constexpr size_t kMaxSlots = kIndexMask;  // index + 1 must fit the index bits
constexpr uintptr_t kGenerationMask = ~uintptr_t{0} >> kIndexBits;

class Kit final : public DeviceSink {
 public:
  uint32_t Init(WduDriver* driver, const WduMatch* matches, uint32_t match_count, const WduEventTable* events,
                uint32_t options);
  uint32_t Uninit(WduDriver driver);
  uint32_t WaitPresentReported(uint32_t timeout_ms);
  std::shared_ptr<Device> Lookup(WduDevice handle);

  void Arrived(uint64_t key, DeviceOpener opener) override;
  void Left(uint64_t key) override;

 private:
  struct Event {
    bool arrived = false;
    uint64_t key = 0;
    DeviceOpener opener;
  };
  struct Slot {
    uintptr_t generation = 0;
    bool in_use = false;
    bool accepted = false;
    uint64_t key = 0;
    std::shared_ptr<Device> device;  // null once the device is gone
  };

  void Shutdown();
  void EventLoop();
  void HandleArrived(Event& event);
  void HandleLeft(uint64_t key);

  // table_mu_ held by the caller.
  std::optional<WduDevice> AllocateLocked(uint64_t key, std::shared_ptr<Device> device);
  Slot* FindLocked(WduDevice handle);
  void FreeLocked(size_t index);
  static WduDevice Encode(size_t index, uintptr_t generation) {
    return ((generation & kGenerationMask) << kIndexBits) | (index + 1);
  }

  // Connection state, under api_mu_.
  std::mutex api_mu_;
  WduDriver driver_ = 0;
  uintptr_t connections_ = 0;
  std::unique_ptr<Backend> backend_;
  ModuleHold modules_;  // the kit's and the handlers' modules, while the connection is open
  std::thread thread_;
  // Written before the event thread starts and read only by it.
  WduEventTable events_{};

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::condition_variable handled_cv_;  // to WaitPresentReported: an event was handled, or the end
  std::deque<Event> queue_;
  bool accepting_ = false;
  bool stop_ = false;
  uint64_t queued_ = 0;           // events queued since WDU_Init
  uint64_t handled_ = 0;          // of these, the ones whose handler has returned
  uint64_t present_through_ = 0;  // the events the backend's start queued: the devices present then

  std::mutex table_mu_;
  std::vector<Slot> slots_;
  std::deque<size_t> free_;  // oldest freed first, so a slot rests long before it is reused
  bool closing_ = false;     // WDU_Uninit has emptied the table; arrivals in flight are closed
};

// Never destroyed: a handle may be passed after exit has begun tearing down static objects.
Kit& TheKit() {
  static Kit* kit = new Kit;
  return *kit;
}

uint32_t Kit::Init(WduDriver* driver, const WduMatch* matches, uint32_t match_count,
                   const WduEventTable* events, uint32_t options) {
  if (driver == nullptr) return WDU_E_INVALID_ARGUMENT;
  *driver = 0;
  if (matches == nullptr || match_count == 0 || events == nullptr || events->power != nullptr ||
      (options & ~uint32_t{WDU_INIT_REPORT_PRESENT}) != 0) {
    return WDU_E_INVALID_ARGUMENT;
  }
  for (uint32_t i = 0; i < match_count; ++i) {
    if (matches[i].reserved[0] != 0 || matches[i].reserved[1] != 0) return WDU_E_INVALID_ARGUMENT;
  }

  std::lock_guard api(api_mu_);
  if (driver_ != 0) return WDU_E_ALREADY_OPEN;
  backend_ = MakeBackend();

  events_ = *events;
  {
    std::lock_guard lock(queue_mu_);
    queue_.clear();
    stop_ = false;
    accepting_ = true;
    queued_ = handled_ = present_through_ = 0;
  }
  {
    std::lock_guard lock(table_mu_);
    closing_ = false;
  }
  try {
    thread_ = std::thread([this] { EventLoop(); });
  } catch (const std::exception&) {
    backend_.reset();
    return WDU_E_RESOURCES;
  }
  uint32_t status = WDU_E_RESOURCES;
  try {
    const std::vector<WduMatch> match_list(matches, matches + match_count);
    status = backend_->Start(*this, match_list, (options & WDU_INIT_REPORT_PRESENT) != 0);
  } catch (const std::exception&) {
    // The event thread runs already; it is taken down below like after any failed start.
  }
  if (status != WDU_OK) {
    Shutdown();
    return status;
  }
  {
    // Every backend reports the devices present at its start from within Start.
    std::lock_guard lock(queue_mu_);
    present_through_ = queued_;
  }
  modules_.Take(reinterpret_cast<const void*>(&WDU_Init));
  modules_.Take(reinterpret_cast<const void*>(events_.attach));
  modules_.Take(reinterpret_cast<const void*>(events_.detach));
  // Distinct per connection, so that a handle of an earlier connection is refused.
  driver_ = (uintptr_t{0x5744} << 16) | (++connections_ & 0xFFFF);
  *driver = driver_;
  return WDU_OK;
}

uint32_t Kit::Uninit(WduDriver driver) {
  std::lock_guard api(api_mu_);
  if (driver == 0 || driver != driver_) return WDU_E_BAD_DRIVER;
  Shutdown();
  driver_ = 0;
  return WDU_OK;
}

// Devices are closed before the event thread is joined: a handler blocked in a transfer on one of
// them then ends soon instead of after its full timeout.
void Kit::Shutdown() {
  {
    std::lock_guard lock(queue_mu_);
    accepting_ = false;
    stop_ = true;
    queue_.clear();
  }
  queue_cv_.notify_all();
  handled_cv_.notify_all();

  std::vector<std::shared_ptr<Device>> to_close;
  {
    std::lock_guard lock(table_mu_);
    closing_ = true;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].in_use) continue;
      if (slots_[i].device) to_close.push_back(std::move(slots_[i].device));
      FreeLocked(i);
    }
  }
  for (const auto& device : to_close) device->Close();

  if (thread_.joinable()) thread_.join();
  // Only now, with no opener left running, may the backend stop; sink calls meanwhile were dropped.
  if (backend_) backend_->Stop();
  backend_.reset();
  events_ = WduEventTable{};
  modules_.Release();  // last: no thread of the kit runs any more
}

void Kit::Arrived(uint64_t key, DeviceOpener opener) {
  {
    std::lock_guard lock(queue_mu_);
    if (!accepting_) return;
    queue_.push_back(Event{true, key, std::move(opener)});
    ++queued_;
  }
  queue_cv_.notify_one();
}

void Kit::Left(uint64_t key) {
  {
    std::lock_guard lock(queue_mu_);
    if (!accepting_) return;
    queue_.push_back(Event{false, key, nullptr});
    ++queued_;
  }
  queue_cv_.notify_one();
}

void Kit::EventLoop() {
  for (;;) {
    Event event;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    if (event.arrived) {
      HandleArrived(event);
    } else {
      HandleLeft(event.key);
    }
    {
      std::lock_guard lock(queue_mu_);
      ++handled_;
    }
    handled_cv_.notify_all();
  }
}

// Not under api_mu_: WDU_Uninit may come meanwhile, and ends the wait.
uint32_t Kit::WaitPresentReported(uint32_t timeout_ms) {
  std::unique_lock lock(queue_mu_);
  const auto done = [this] { return stop_ || handled_ >= present_through_; };
  if (timeout_ms == 0) {
    handled_cv_.wait(lock, done);
  } else if (!handled_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done)) {
    return WDU_E_TIMEOUT;
  }
  return WDU_OK;
}

void Kit::HandleArrived(Event& event) {
  std::shared_ptr<Device> device = event.opener ? event.opener() : nullptr;
  if (!device) return;
  const WduDeviceInfo info = device->Info();

  std::optional<WduDevice> handle;
  {
    std::lock_guard lock(table_mu_);
    if (!closing_) handle = AllocateLocked(event.key, device);
  }
  if (!handle) {
    device->Close();
    return;
  }

  const bool accepted = events_.attach == nullptr || events_.attach(*handle, &info, events_.context) != 0;

  std::shared_ptr<Device> rejected;
  {
    std::lock_guard lock(table_mu_);
    Slot* slot = FindLocked(*handle);
    if (slot == nullptr) return;  // WDU_Uninit took the table meanwhile and closed the device
    if (accepted) {
      slot->accepted = true;
    } else {
      rejected = std::move(slot->device);
      FreeLocked((*handle & kIndexMask) - 1);
    }
  }
  if (rejected) rejected->Close();
}

void Kit::HandleLeft(uint64_t key) {
  WduDevice handle = 0;
  std::shared_ptr<Device> gone;
  bool accepted = false;
  {
    std::lock_guard lock(table_mu_);
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (slot.in_use && slot.key == key && slot.device) {
        handle = Encode(i, slot.generation);
        gone = std::move(slot.device);  // from here on transfers on the handle fail
        accepted = slot.accepted;
        break;
      }
    }
  }
  if (!gone) return;  // never opened, or rejected
  gone->Close();
  if (accepted && events_.detach != nullptr) events_.detach(handle, events_.context);
  std::lock_guard lock(table_mu_);
  if (FindLocked(handle) != nullptr) FreeLocked((handle & kIndexMask) - 1);
}

std::optional<WduDevice> Kit::AllocateLocked(uint64_t key, std::shared_ptr<Device> device) {
  size_t index;
  if (!free_.empty()) {
    index = free_.front();
    free_.pop_front();
  } else if (slots_.size() < kMaxSlots) {
    index = slots_.size();
    slots_.emplace_back();
  } else {
    return std::nullopt;
  }
  Slot& slot = slots_[index];
  slot.in_use = true;
  slot.accepted = false;
  slot.key = key;
  slot.device = std::move(device);
  return Encode(index, slot.generation);
}

Kit::Slot* Kit::FindLocked(WduDevice handle) {
  const uintptr_t index_plus_one = handle & kIndexMask;
  if (index_plus_one == 0 || index_plus_one > slots_.size()) return nullptr;
  Slot& slot = slots_[index_plus_one - 1];
  if (!slot.in_use || (slot.generation & kGenerationMask) != (handle >> kIndexBits)) return nullptr;
  return &slot;
}

void Kit::FreeLocked(size_t index) {
  Slot& slot = slots_[index];
  slot.in_use = false;
  slot.accepted = false;
  slot.device.reset();
  ++slot.generation;
  free_.push_back(index);
}

std::shared_ptr<Device> Kit::Lookup(WduDevice handle) {
  std::lock_guard lock(table_mu_);
  Slot* slot = FindLocked(handle);
  return slot == nullptr ? nullptr : slot->device;
}

}  // namespace
}  // namespace wdapi

using wdapi::TheKit;

extern "C" {

WDAPI_EXPORT uint32_t WDU_Init(WduDriver* driver, const WduMatch* matches, uint32_t match_count,
                               const WduEventTable* events, uint32_t options) {
  try {
    return TheKit().Init(driver, matches, match_count, events, options);
  } catch (...) {
    return WDU_E_RESOURCES;
  }
}

WDAPI_EXPORT uint32_t WDU_Uninit(WduDriver driver) {
  try {
    return TheKit().Uninit(driver);
  } catch (...) {
    return WDU_E_RESOURCES;
  }
}

WDAPI_EXPORT uint32_t WDU_WaitPresentReported(uint32_t timeout_ms) {
  try {
    return TheKit().WaitPresentReported(timeout_ms);
  } catch (...) {
    return WDU_E_RESOURCES;
  }
}

WDAPI_EXPORT uint32_t WDU_Transfer(WduDevice device, uint32_t pipe, uint32_t direction, uint32_t options,
                                   void* buffer, uint32_t length, uint32_t* transferred,
                                   const uint8_t* /*setup_packet: bulk pipes only*/, uint32_t timeout_ms) {
  if (transferred != nullptr) *transferred = 0;
  // The one check of the arguments: the backends take them as checked.
  if (direction > WDU_DIR_READ || options != 0 || (buffer == nullptr && length > 0) ||
      !wdapi::unit::IsUnitPipe(pipe))
    return WDU_E_INVALID_ARGUMENT;
  const bool read = direction == WDU_DIR_READ;
  if (read != wdapi::unit::IsInPipe(pipe)) return WDU_E_INVALID_ARGUMENT;
  try {
    const auto dev = TheKit().Lookup(device);  // keeps the device alive for the whole transfer
    if (!dev) return WDU_E_NO_DEVICE;
    uint32_t moved = 0;
    const uint32_t status =
        dev->Transfer(pipe, read, static_cast<uint8_t*>(buffer), length, &moved, timeout_ms);
    if (transferred != nullptr) *transferred = moved;
    return status;
  } catch (...) {
    return WDU_E_RESOURCES;
  }
}

WDAPI_EXPORT uint32_t WDU_ResetPipe(WduDevice device, uint32_t pipe) {
  if (!wdapi::unit::IsUnitPipe(pipe)) return WDU_E_INVALID_ARGUMENT;
  try {
    const auto dev = TheKit().Lookup(device);
    if (!dev) return WDU_E_NO_DEVICE;
    return dev->ResetPipe(pipe);
  } catch (...) {
    return WDU_E_RESOURCES;
  }
}

}  // extern "C"
