// An emulated USB bus for the kit's USB tests: the real libusb talks, through umockdev, to devices
// whose requests this code answers, the PELCOR-Z unit's bulk endpoints by the kit's own device
// model. The test process must have umockdev's preload library loaded (the test binary links it).
#pragma once

#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pelcor_config.h"
#include "virtual_unit.h"

namespace kit_libusb_test {

// One test's bus: a umockdev testbed. libusb finds the testbed through the environment that its
// constructor sets, when a libusb context starts: so a test makes its bus before WDU_Init, and
// every test makes a fresh one.
class EmulatedBus {
 public:
  EmulatedBus();
  ~EmulatedBus();
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  UMockdevTestbed* testbed() const { return testbed_; }
  // Where a path like /dev/... of the emulated system really lies.
  std::string RealPath(const std::string& path) const;

 private:
  UMockdevTestbed* testbed_;
};

// One device on bus 1 with the unit's descriptors: interface 0 (vendor class) with bulk endpoints
// 0x02 OUT, 0x81 IN and 0x83 IN. Each write on 0x02 is a command to a VirtualUnit; its reply is
// what the next read on 0x83 returns (a read waits until there is one); 0x81 never has data. A
// reply longer than the read's buffer ends that read with an overflow, as on the wire.
//
// libusb's requests are answered on umockdev's thread; everything here is guarded by one lock.
class EmulatedUnit {
 public:
  struct Identity {
    uint16_t vendor_id = PELCOR_VENDOR_ID;
    uint16_t product_id = PELCOR_PRODUCT_ID;
    uint8_t address = 2;  // device address on bus 1; also names the device's port
    uint8_t unit_id = 0;
  };

  EmulatedUnit(EmulatedBus& bus, Identity identity);
  ~EmulatedUnit();
  EmulatedUnit(const EmulatedUnit&) = delete;
  EmulatedUnit& operator=(const EmulatedUnit&) = delete;

  // Plugs the device in (libusb sees it arrive), again after Unplug too.
  void Plug();
  // Pulls it out: reads waiting at the device end as on a disconnect, every later request fails.
  void Unplug();

  // Another process holds interface 0 (or lets go of it): the kernel then answers a claim with
  // EBUSY.
  void SetClaimedElsewhere(bool claimed);

  // What the device has seen: every write on 0x02 in order, clear-halts per endpoint, claims of
  // interface 0.
  std::vector<std::vector<uint8_t>> Commands() const;
  int ClearHalts(uint8_t endpoint) const;
  int Claims() const;
  // Requests submitted and not yet reaped by libusb. Once every transfer has ended, any left
  // means a handle was closed under a transfer.
  int Outstanding() const;
  // Waits up to `deadline` until a read is waiting at the device on `endpoint`.
  bool WaitForWaitingRead(uint8_t endpoint, std::chrono::milliseconds deadline) const;

 private:
  // One submitted request block of libusb, in the test process's view of its memory.
  struct Urb {
    UMockdevIoctlClient* client;  // the open device file it came through (referenced)
    UMockdevIoctlData* urb;       // struct usbdevfs_urb
    UMockdevIoctlData* buffer;    // its data buffer; null for zero length
  };

  static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
  gboolean HandleIoctl(UMockdevIoctlClient* client);
  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  gboolean Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void CompleteLocked(Urb urb, int status, size_t length);
  void AnswerReadsLocked();
  void UpdateWakeupLocked();
  static void Release(Urb& urb);
  uint64_t NowNs() const;

  EmulatedBus& bus_;
  const Identity identity_;
  const std::string syspath_;
  const std::string devnode_;
  const std::chrono::steady_clock::time_point epoch_;
  UMockdevIoctlBase* handler_;
  bool created_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool plugged_ = false;
  wdapi::virt::VirtualUnit unit_;
  std::map<uint8_t, std::deque<Urb>> waiting_reads_;  // by endpoint
  std::deque<Urb> completed_;                         // ready for libusb to reap
  std::vector<std::vector<uint8_t>> commands_;
  std::map<uint8_t, int> clear_halts_;
  int claims_ = 0;
  bool claimed_elsewhere_ = false;
  // The device node is a FIFO that this end keeps full, and so not writable for libusb's poll,
  // except while a request is ready to reap: without it libusb's event loop spins while a device
  // is open, since a plain file is always writable.
  int wakeup_fd_ = -1;
  bool wakeup_raised_ = false;
};

}  // namespace kit_libusb_test
