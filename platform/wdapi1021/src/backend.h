// The kit's backend interface: what the kit core (handle table, event thread, the C API) asks of a
// source of devices. Three implementations: backend_libusb (libusb, Linux), backend_winusb (WinUSB,
// Windows) and backend_virtual (simulated units, everywhere). MakeBackend (backend_choice.cpp)
// picks one per driver connection, at WDU_Init; the core knows no other name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "wdapi1021.h"

namespace wdapi {

// One opened device. Owned by the core through shared_ptr; the core keeps it alive for the length
// of every transfer, so a device may go away while a transfer runs on another thread. Transfer and
// ResetPipe may be called from any thread, also at the same time and while Close runs.
class Device {
 public:
  virtual ~Device() = default;

  // One transfer. The core has checked the arguments already: `pipe` is one of the unit's pipes
  // (unit_facts.h), `read` matches its direction, and `buffer` is non-null when length > 0.
  // `transferred` is never null (the core passes a counter of its own); it receives the count of
  // bytes moved, 0 when none were, on every return. Blocks for at most timeout_ms (0: no limit);
  // after Close it fails at once with WDU_E_NO_DEVICE.
  // Returns:
  //   WDU_OK              the transfer completed (a read may have moved fewer bytes than length)
  //   WDU_E_TIMEOUT       nothing completed within timeout_ms
  //   WDU_E_IO            the transfer failed on the bus (stall, overflow, pipe error)
  //   WDU_E_NO_DEVICE     the device has gone or Close has been called
  //   WDU_E_INVALID_ARGUMENT  the backend cannot carry the request (a length beyond its limits)
  //   WDU_E_RESOURCES     out of memory
  virtual uint32_t Transfer(uint32_t pipe, bool read, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                            uint32_t timeout_ms) = 0;

  // Clears a halt on `pipe` (one of the unit's pipes, checked by the core) and resets its data
  // toggle. May block for one control transfer.
  // Returns WDU_OK, WDU_E_NO_DEVICE (gone or closed), WDU_E_TIMEOUT or WDU_E_IO (the request
  // failed on the bus), or WDU_E_RESOURCES.
  virtual uint32_t ResetPipe(uint32_t pipe) = 0;

  // The device has left the bus or the connection ends: fail every later transfer, end the ones
  // in flight soon, release the bus resources. Called once, by the core, with no core lock held.
  virtual void Close() = 0;

  // What the attach handler is told. Never blocks.
  virtual WduDeviceInfo Info() const = 0;
};

// Opens a device that has arrived; returns null when it cannot be opened (the core then forgets the
// arrival). Runs on the core's event thread, never inside a USB library callback.
using DeviceOpener = std::function<std::shared_ptr<Device>()>;

// What a backend tells the core. Callable from any thread, with backend locks held; the core only
// queues each event (it takes no lock a backend could wait for) and handles them one at a time on
// its own event thread.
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
  // report_present) and the ones that arrive later to `sink`, which outlives the backend's Stop.
  // Called once, under the core's connection lock, with the core's event thread already running.
  // Returns WDU_OK, WDU_E_BACKEND (the bus cannot be watched) or WDU_E_RESOURCES (no thread).
  virtual uint32_t Start(DeviceSink& sink, const std::vector<WduMatch>& matches, bool report_present) = 0;
  // Stops watching; no call into the sink happens after it returns. Devices already opened stay
  // valid until the core closes them. Called once after a successful Start, and safe after a failed one.
  virtual void Stop() = 0;
};

// The backend for the next driver connection: the virtual bus when PELCOR_VIRTUAL_UNITS names
// units or UseVirtualBackend(true) was called (wdapi1021_virtual.h), otherwise the platform's USB
// backend: WinUSB on Windows, libusb elsewhere. Never null; throws std::bad_alloc when out of memory.
std::unique_ptr<Backend> MakeBackend();

// Each backend's maker, built only where its platform is (the WinUSB one is in winusb_api.h).
std::unique_ptr<Backend> MakeLibusbBackend();
std::unique_ptr<Backend> MakeVirtualBackend();

bool Matches(const WduMatch& match, const WduDeviceInfo& info, uint8_t device_class, uint8_t interface_class);

// What a USB backend says on standard error, once per process, when a unit it found cannot be
// opened because another program holds it: the unit then reads as absent, and without this line
// the user would look for a cable fault.
inline constexpr char kUnitInUseText[] =
    "wdapi1021: a PELCOR-Z unit was found but cannot be opened: another program has it open.\n";

}  // namespace wdapi
