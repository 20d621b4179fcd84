// The USB backend: PELCOR-Z units on the bus, through libusb-1.0.
//
// Threads. libusb runs hotplug callbacks on whichever thread handles its events: the event thread
// of this backend, or any thread that sits in a synchronous transfer meanwhile (the kit's event
// thread, a caller of WDU_Transfer). So the callbacks only record and report, under one lock, and
// never do I/O; the opener they hand to the core runs later on the core's event thread. Where
// libusb has no hotplug, a rescan thread compares the device list every 500 ms instead.
//
// Lifetime. Each Start makes a libusb context of its own, held by the backend and by every device
// opened from it: libusb_exit runs when the last of them lets go, so a device may outlive Stop.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "backend.h"

namespace wdapi {
namespace {

constexpr int kInterface = 0;
constexpr auto kRescanPeriod = std::chrono::milliseconds(500);
// The event thread wakes this often at the latest to look at its stop flag; Stop also interrupts it.
constexpr long kEventSliceUs = 250'000;

constexpr char kNoPermissionText[] =
    "wdapi1021: a PELCOR-Z unit was found but cannot be opened (no permission). Install the udev "
    "rule 60-pelcor-z.rules (see README) and plug the unit in again.\n";

// Keys stay unique for the whole process, across every Start, so that the core can never mistake
// a new device for one it has already forgotten.
std::atomic<uint64_t> next_device_key{1};

// Each notice is given once per process: a unit that keeps being found must not flood the terminal.
void ReportNoPermissionOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)std::fputs(kNoPermissionText, stderr); });
}

void ReportInUseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)std::fputs(kUnitInUseText, stderr); });
}

uint32_t MapLibusbResult(int result) {
  switch (result) {
    case LIBUSB_SUCCESS:
      return WDU_OK;
    case LIBUSB_ERROR_TIMEOUT:
      return WDU_E_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE:
      return WDU_E_NO_DEVICE;
    case LIBUSB_ERROR_NO_MEM:
      return WDU_E_RESOURCES;
    default:  // PIPE (stall), OVERFLOW, IO, ...
      return WDU_E_IO;
  }
}

// What matching needs of a device. Read from libusb's cached descriptors: no I/O to the device, so
// it is allowed inside a hotplug callback.
struct DeviceFacts {
  WduDeviceInfo info{};
  uint8_t device_class = 0;
  uint8_t interface_class = 0;
};

bool ReadFacts(libusb_device* device, DeviceFacts* facts) {
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  facts->info.vendor_id = descriptor.idVendor;
  facts->info.product_id = descriptor.idProduct;
  facts->info.bus_number = libusb_get_bus_number(device);
  facts->info.port_address = libusb_get_device_address(device);
  facts->device_class = descriptor.bDeviceClass;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) == LIBUSB_SUCCESS) {
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      facts->interface_class = config->interface[0].altsetting[0].bInterfaceClass;
    }
    libusb_free_config_descriptor(config);
  }
  return true;
}

class UsbSession;

class UsbDevice final : public Device {
 public:
  UsbDevice(std::shared_ptr<UsbSession> session, libusb_device_handle* handle, WduDeviceInfo info)
      : session_(std::move(session)), handle_(handle), info_(info) {}
  ~UsbDevice() override { Close(); }

  uint32_t Transfer(uint32_t pipe, bool /*read: the endpoint address says it*/, uint8_t* buffer,
                    uint32_t length, uint32_t* transferred, uint32_t timeout_ms) override {
    *transferred = 0;
    // The pipe, its direction (the endpoint address carries it) and the buffer were checked by the
    // core; libusb counts in int.
    if (length > INT_MAX) return WDU_E_INVALID_ARGUMENT;
    // Checked before the lock too, so that a stream of transfers cannot keep Close waiting.
    if (closing_.load()) return WDU_E_NO_DEVICE;
    std::shared_lock lock(mutex_);
    if (handle_ == nullptr) return WDU_E_NO_DEVICE;
    int moved = 0;
    const int result = libusb_bulk_transfer(handle_, static_cast<unsigned char>(pipe), buffer,
                                            static_cast<int>(length), &moved, timeout_ms);
    *transferred = static_cast<uint32_t>(moved);
    return MapLibusbResult(result);
  }

  uint32_t ResetPipe(uint32_t pipe) override {
    if (closing_.load()) return WDU_E_NO_DEVICE;
    std::shared_lock lock(mutex_);
    if (handle_ == nullptr) return WDU_E_NO_DEVICE;
    return MapLibusbResult(libusb_clear_halt(handle_, static_cast<unsigned char>(pipe)));
  }

  // Waits for the transfers in flight: on a device that has gone they end at once with NO_DEVICE,
  // on one still plugged in (WDU_Uninit) at their timeout.
  void Close() override {
    closing_.store(true);
    std::unique_lock lock(mutex_);
    if (handle_ == nullptr) return;
    // Fails harmlessly when the device has already gone.
    (void)libusb_release_interface(handle_, kInterface);
    libusb_close(handle_);
    handle_ = nullptr;
    session_.reset();  // the last device closed after Stop ends the libusb context here
  }

  WduDeviceInfo Info() const override { return info_; }

 private:
  std::shared_ptr<UsbSession> session_;
  std::atomic<bool> closing_{false};
  std::shared_mutex mutex_;  // shared: a transfer on handle_; exclusive: closing it
  libusb_device_handle* handle_;
  const WduDeviceInfo info_;
};

// The libusb context and the watch state that the hotplug callback, the rescan thread and Stop
// share. The hotplug callback gets a plain pointer to it, which stays valid: a callback runs only on
// a thread inside libusb for this context, that is the event thread (joined before the backend lets
// go) or a transfer (whose device holds a reference).
class UsbSession : public std::enable_shared_from_this<UsbSession> {
 public:
  explicit UsbSession(libusb_context* context) : context_(context) {}
  ~UsbSession() {
    Unwatch();
    libusb_exit(context_);
  }
  UsbSession(const UsbSession&) = delete;
  UsbSession& operator=(const UsbSession&) = delete;

  libusb_context* context() const { return context_; }

  void Watch(DeviceSink* sink, std::vector<WduMatch> matches) {
    std::lock_guard lock(mutex_);
    sink_ = sink;
    matches_ = std::move(matches);
  }

  // After this returns no report reaches the sink: a callback running meanwhile holds mutex_.
  void Unwatch() {
    std::lock_guard lock(mutex_);
    sink_ = nullptr;
    for (auto& [device, known] : known_) libusb_unref_device(device);
    known_.clear();
  }

  void Arrived(libusb_device* device, bool report) {
    std::lock_guard lock(mutex_);
    ArrivedLocked(device, report);
  }

  void Left(libusb_device* device) {
    std::lock_guard lock(mutex_);
    const auto it = known_.find(device);
    if (sink_ == nullptr || it == known_.end()) return;
    if (it->second.reported) sink_->Left(it->second.key);
    libusb_unref_device(device);
    known_.erase(it);
  }

  // One pass of the rescan: departures, then arrivals.
  void Rescan(bool report) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) return;  // tried again on the next pass
    const std::span<libusb_device*> present(list, static_cast<size_t>(count));
    {
      std::lock_guard lock(mutex_);
      for (auto it = known_.begin(); it != known_.end();) {
        if (sink_ != nullptr && std::find(present.begin(), present.end(), it->first) == present.end()) {
          if (it->second.reported) sink_->Left(it->second.key);
          libusb_unref_device(it->first);
          it = known_.erase(it);
        } else {
          ++it;
        }
      }
      for (libusb_device* device : present) ArrivedLocked(device, report);
    }
    libusb_free_device_list(list, 1);
  }

 private:
  struct Known {
    uint64_t key;
    bool reported;  // false: present before Start without report_present; never reported either way
  };

  void ArrivedLocked(libusb_device* device, bool report) {
    // libusb may announce a device twice around the enumeration at registration.
    if (sink_ == nullptr || known_.contains(device)) return;
    DeviceFacts facts;
    if (!ReadFacts(device, &facts)) return;
    const bool wanted = std::any_of(matches_.begin(), matches_.end(), [&](const WduMatch& match) {
      return Matches(match, facts.info, facts.device_class, facts.interface_class);
    });
    if (!wanted) return;
    // The reference keeps the pointer from being reused for another device while it is a key here.
    libusb_ref_device(device);
    const uint64_t key = next_device_key.fetch_add(1);
    known_.emplace(device, Known{key, report});
    if (report) sink_->Arrived(key, MakeOpener(device, facts.info));
  }

  DeviceOpener MakeOpener(libusb_device* device, WduDeviceInfo info) {
    // The opener may run after the device left and after Stop: it keeps the device and the
    // context alive itself. The session is released after the device reference.
    struct DeviceRef {
      DeviceRef(std::shared_ptr<UsbSession> owner, libusb_device* referenced)
          : session(std::move(owner)), device(libusb_ref_device(referenced)) {}
      ~DeviceRef() { libusb_unref_device(device); }
      DeviceRef(const DeviceRef&) = delete;
      DeviceRef& operator=(const DeviceRef&) = delete;
      const std::shared_ptr<UsbSession> session;
      libusb_device* const device;
    };
    auto ref = std::make_shared<DeviceRef>(shared_from_this(), device);
    return [ref, info]() -> std::shared_ptr<Device> { return Open(ref->session, ref->device, info); };
  }

  static std::shared_ptr<Device> Open(const std::shared_ptr<UsbSession>& session, libusb_device* device,
                                      WduDeviceInfo info) {
    libusb_device_handle* handle = nullptr;
    int result = libusb_open(device, &handle);
    if (result == LIBUSB_SUCCESS) {
      // Not every platform can detach a kernel driver; the claim below tells whether we got it.
      (void)libusb_set_auto_detach_kernel_driver(handle, 1);
      result = libusb_claim_interface(handle, kInterface);
      if (result != LIBUSB_SUCCESS) libusb_close(handle);
    }
    if (result == LIBUSB_ERROR_ACCESS) ReportNoPermissionOnce();
    // Another process has claimed the interface (libusb claims are exclusive across processes).
    if (result == LIBUSB_ERROR_BUSY) ReportInUseOnce();
    if (result != LIBUSB_SUCCESS) return nullptr;
    return std::make_shared<UsbDevice>(session, handle, info);
  }

  libusb_context* const context_;
  std::mutex mutex_;
  DeviceSink* sink_ = nullptr;  // null: not watching
  std::vector<WduMatch> matches_;
  std::map<libusb_device*, Known> known_;  // each entry holds a device reference
};

int LIBUSB_CALL OnHotplug(libusb_context* /*context*/, libusb_device* device, libusb_hotplug_event event,
                          void* user_data) {
  auto* session = static_cast<UsbSession*>(user_data);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
    session->Arrived(device, true);
  } else {
    session->Left(device);
  }
  return 0;  // stay registered
}

class UsbBackend final : public Backend {
 public:
  UsbBackend() = default;
  ~UsbBackend() override { Stop(); }
  UsbBackend(const UsbBackend&) = delete;
  UsbBackend& operator=(const UsbBackend&) = delete;

  uint32_t Start(DeviceSink& sink, const std::vector<WduMatch>& matches, bool report_present) override {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return WDU_E_BACKEND;
    session_ = std::make_shared<UsbSession>(context);
    session_->Watch(&sink, matches);

    // Registered before the event thread runs, so that the callbacks for the devices present now
    // (run inside the registration) cannot interleave with later events.
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0) {
      const int result = libusb_hotplug_register_callback(
          context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
          report_present ? LIBUSB_HOTPLUG_ENUMERATE : LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY,
          LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &OnHotplug, session_.get(), &hotplug_);
      if (result != LIBUSB_SUCCESS) {
        session_.reset();
        return WDU_E_BACKEND;
      }
      hotplug_registered_ = true;
    } else {
      session_->Rescan(report_present);
    }

    try {
      stop_events_.store(false);
      event_thread_ = std::thread([this, context] { RunEvents(context); });
      if (!hotplug_registered_) {
        stop_rescan_ = false;
        rescan_thread_ = std::thread([this] { RunRescan(); });
      }
    } catch (const std::system_error&) {
      Stop();
      return WDU_E_RESOURCES;
    }
    return WDU_OK;
  }

  void Stop() override {
    if (!session_) return;
    if (hotplug_registered_) {
      libusb_hotplug_deregister_callback(session_->context(), hotplug_);
      hotplug_registered_ = false;
    }
    if (rescan_thread_.joinable()) {
      {
        std::lock_guard lock(rescan_mutex_);
        stop_rescan_ = true;
      }
      rescan_wake_.notify_all();
      rescan_thread_.join();
    }
    // A callback may still be running on a thread inside a transfer; Unwatch waits for it.
    session_->Unwatch();
    if (event_thread_.joinable()) {
      stop_events_.store(true);
      libusb_interrupt_event_handler(session_->context());
      event_thread_.join();
    }
    session_.reset();
  }

 private:
  void RunEvents(libusb_context* context) {
    while (!stop_events_.load()) {
      timeval slice{0, kEventSliceUs};
      // An error here is passing (an interrupted poll); the loop goes on.
      (void)libusb_handle_events_timeout_completed(context, &slice, nullptr);
    }
  }

  void RunRescan() {
    std::unique_lock lock(rescan_mutex_);
    while (!rescan_wake_.wait_for(lock, kRescanPeriod, [this] { return stop_rescan_; })) {
      lock.unlock();
      session_->Rescan(true);
      lock.lock();
    }
  }

  std::shared_ptr<UsbSession> session_;
  bool hotplug_registered_ = false;
  libusb_hotplug_callback_handle hotplug_{};
  std::thread event_thread_;
  std::atomic<bool> stop_events_{false};
  std::thread rescan_thread_;
  std::mutex rescan_mutex_;
  std::condition_variable rescan_wake_;
  bool stop_rescan_ = false;
};

}  // namespace

std::unique_ptr<Backend> MakeLibusbBackend() {
  return std::make_unique<UsbBackend>();
}

}  // namespace wdapi
