// The kit's backend interface: what the kit core (handle table, event thread, the C API) asks of a
// source of devices. Two implementations: backend_usb (libusb) and backend_virtual.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "wdapi1021.h"

namespace wdapi {

// One opened device. Owned by the core through shared_ptr; the core keeps it alive for the length
// of every transfer, so a device may go away while a transfer runs on another thread.
class Device {
 public:
  virtual ~Device() = default;
  // One transfer; results as WDU_Transfer. `read` selects the direction. Must honour timeout_ms
  // (0: no limit) and return WDU_E_NO_DEVICE once the device has gone.
  virtual uint32_t Transfer(uint32_t pipe, bool read, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                            uint32_t timeout_ms) = 0;
  virtual uint32_t ResetPipe(uint32_t pipe) = 0;
  // The device has left the bus or the connection ends: fail every later transfer, end the ones
  // in flight soon, release the bus resources. Called once, by the core.
  virtual void Close() = 0;
  virtual WduDeviceInfo Info() const = 0;
};

// Opens a device that has arrived; returns null when it cannot be opened (the core then forgets the
// arrival). Runs on the core's event thread, never inside a USB library callback.
using DeviceOpener = std::function<std::shared_ptr<Device>()>;

// What a backend tells the core. Callable from any thread; the core queues each event and handles
// them one at a time on its own event thread.
class DeviceSink {
 public:
  virtual ~DeviceSink() = default;
  // `key` names the physical device for the backend, unique for the process lifetime.
  virtual void Arrived(uint64_t key, DeviceOpener opener) = 0;
  virtual void Left(uint64_t key) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Starts watching for devices matching any of `matches`. Reports the ones present now (when
  // report_present) and the ones that arrive later to `sink`. Returns WDU_OK or a failure status.
  virtual uint32_t Start(DeviceSink& sink, const std::vector<WduMatch>& matches, bool report_present) = 0;
  // Stops watching; no call into the sink happens after it returns. Devices already opened stay
  // valid until the core closes them.
  virtual void Stop() = 0;
};

std::unique_ptr<Backend> MakeUsbBackend();
std::unique_ptr<Backend> MakeVirtualBackend();

bool Matches(const WduMatch& match, const WduDeviceInfo& info, uint8_t device_class, uint8_t interface_class);

}  // namespace wdapi
