// The buses that the kit's backends are tested on, one class per backend with the same members, so
// that one typed suite (backend_test.cpp) runs on each: libusb against units emulated by umockdev,
// WinUSB against the fake of its calls, and the virtual bus. A unit is named by the number Plug
// gives it.
//
//   kReadsWait            a read with no reply waits at the unit (the virtual bus answers at once)
//   kForeignDevices       devices of another vendor or product can be plugged
//   Plug(id, vendor, product), Unplug(unit), Replug(unit)
//   Commands(unit)        every command the unit has received, in order
//   PipeResets(unit, pipe)
//   PlaceOf(unit)          the bus number and port address the attach handler is told
//   Untouched(unit)       the backend never opened the device nor wrote to it
//   WaitForWaitingRead(unit)
//   BeforeInit(), ExpectHeldWhileOpen(), ExpectNothingHeld()
//                         what the backend holds of the system (threads, handles, requests) while a
//                         connection is open with one unit attached, and that it gives all of it
//                         back at WDU_Uninit
//   ExpectReleased(unit)  what it held of a unit that has gone is given back
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "environment.h"
#include "kit_events.h"
#include "pelcor_config.h"
#include "wdapi1021_virtual.h"

#if defined(__linux__)
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#endif

#if defined(PELCOR_KIT_TEST_LIBUSB)
#include "emulated_unit.h"
#endif
#if defined(PELCOR_KIT_TEST_WINUSB)
#include "fake_winusb.h"
#include "winusb_api.h"
#endif

namespace kit_backend_test {

using CommandList = std::vector<std::vector<uint8_t>>;
using BusPlace = std::pair<int, int>;  // bus number, port address
inline constexpr uint16_t kProductId = PELCOR_PRODUCT_ID;
inline constexpr auto kReadWait = std::chrono::seconds(10);

#if defined(__linux__)
// The process's threads by id. Threads of earlier tests may still be ending, so a test compares
// sets: a thread that is new afterwards is one left behind.
inline std::set<int> Threads() {
  std::set<int> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
    }
    closedir(tasks);
  }
  return ids;
}

// The threads before a test's connection. A sanitizer's runtime starts a thread of its own at the
// process's first new thread: one made and joined first lets it start before the count.
inline std::set<int> ThreadsBefore() {
  std::thread([] {}).join();
  return Threads();
}

// The names of the threads that are new since `before`, for a failure message; empty if none.
// GLib's worker thread "gmain" is left out: umockdev starts it on first use and it lasts as long as
// the process.
inline std::string NewThreads(const std::set<int>& before) {
  std::set<int> fresh;
  std::ranges::set_difference(Threads(), before, std::inserter(fresh, fresh.end()));
  std::string names;
  for (int id : fresh) {
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "gmain") names += name + " ";
  }
  return names;
}
#endif

// The kit's own bus of simulated units, its clock running.
class VirtualUnits {
 public:
  static constexpr bool kReadsWait = false;
  static constexpr bool kForeignDevices = false;  // every virtual unit is the maker's

  // The kit serves the virtual backend, with no unit plugged at the start.
  VirtualUnits() {
    wdapi::virt::UnplugAll();
    wdapi::virt::UseVirtualBackend(true);
  }
  ~VirtualUnits() {
    wdapi::virt::UnplugAll();
    wdapi::virt::UseVirtualBackend(false);
  }
  VirtualUnits(const VirtualUnits&) = delete;
  VirtualUnits& operator=(const VirtualUnits&) = delete;

  int Plug(uint8_t unit_id, uint16_t /*vendor*/ = PELCOR_VENDOR_ID, uint16_t /*product*/ = kProductId) {
    units_.push_back({unit_id, PlugRecorded(unit_id), {}});
    return static_cast<int>(units_.size()) - 1;
  }
  void Unplug(int unit) {
    Take(unit);
    EXPECT_TRUE(wdapi::virt::UnplugUnit(At(unit).key));
  }
  void Replug(int unit) { At(unit).key = PlugRecorded(At(unit).unit_id); }
  // What the unit received since it was first plugged.
  CommandList Commands(int unit) {
    Take(unit);
    return At(unit).commands;
  }
  int PipeResets(int unit, uint32_t pipe) const { return wdapi::virt::ResetCount(At(unit).key, pipe); }
  BusPlace PlaceOf(int /*unit*/) const { return {0, 0}; }
  bool Untouched(int unit) {
    return Commands(unit).empty() && PipeResets(unit, pelcor::testing::kPipeAux) == 0;
  }
  bool WaitForWaitingRead(int /*unit*/) const { return false; }

  void BeforeInit() {
#if defined(__linux__)
    if (!threads_before_) threads_before_ = ThreadsBefore();
#endif
  }
  // Beside the kit's event thread the virtual bus holds nothing; only Linux lists the threads.
  void ExpectHeldWhileOpen() const {
#if defined(__linux__)
    EXPECT_NE(NewThreads(*threads_before_), "");
#endif
  }
  void ExpectNothingHeld() const {
#if defined(__linux__)
    EXPECT_EQ(NewThreads(*threads_before_), "");
#endif
  }
  // The virtual bus keeps nothing of a unit for the connection.
  void ExpectReleased(int /*unit*/) const {}

 private:
  struct Unit {
    uint8_t unit_id;
    wdapi::virt::UnitKey key;
    CommandList commands;
  };
  Unit& At(int unit) {
    return units_.at(static_cast<size_t>(unit));
  }
  const Unit& At(int unit) const {
    return units_.at(static_cast<size_t>(unit));
  }
  static wdapi::virt::UnitKey PlugRecorded(uint8_t unit_id) {
    const wdapi::virt::UnitKey key = wdapi::virt::PlugUnit({unit_id, {0.0, 0.0, 0.0}, {}});
    EXPECT_TRUE(wdapi::virt::SetWireRecording(key, true));
    return key;
  }
  void Take(int unit) {
    for (const wdapi::virt::WireRecord& record : wdapi::virt::TakeWireRecords(At(unit).key)) {
      if (!record.read && record.pipe == pelcor::testing::kPipeCommand)
        At(unit).commands.push_back(record.bytes);
    }
  }

  std::vector<Unit> units_;
#if defined(__linux__)
  std::optional<std::set<int>> threads_before_;
#endif
};

#if defined(PELCOR_KIT_TEST_LIBUSB)
// Real libusb on a umockdev testbed, each unit a device on bus 1 at its own address.
class LibusbUnits {
 public:
  static constexpr bool kReadsWait = true;
  static constexpr bool kForeignDevices = true;

  LibusbUnits() { pelcor::testing::UnsetEnv("PELCOR_VIRTUAL_UNITS"); }  // the kit would serve virtual units

  int Plug(uint8_t unit_id, uint16_t vendor = PELCOR_VENDOR_ID, uint16_t product = kProductId) {
    const auto address = static_cast<uint8_t>(2 + units_.size());
    units_.emplace_back(bus_, kit_libusb_test::EmulatedUnit::Identity{vendor, product, address, unit_id})
        .Plug();
    return static_cast<int>(units_.size()) - 1;
  }
  void Unplug(int unit) { At(unit).Unplug(); }
  void Replug(int unit) { At(unit).Plug(); }
  CommandList Commands(int unit) const { return At(unit).Commands(); }
  int PipeResets(int unit, uint32_t pipe) const { return At(unit).ClearHalts(static_cast<uint8_t>(pipe)); }
  BusPlace PlaceOf(int unit) const { return {1, 2 + unit}; }
  bool Untouched(int unit) const { return At(unit).Claims() == 0 && At(unit).Commands().empty(); }
  bool WaitForWaitingRead(int unit) const {
    return At(unit).WaitForWaitingRead(static_cast<uint8_t>(pelcor::testing::kPipeReply), kReadWait);
  }

  void BeforeInit() {
    if (!threads_before_) threads_before_ = ThreadsBefore();
  }
  void ExpectHeldWhileOpen() const {
    EXPECT_NE(NewThreads(*threads_before_), "") << "the kit's and libusb's";
  }
  void ExpectNothingHeld() const {
    EXPECT_EQ(NewThreads(*threads_before_), "");
    for (int unit = 0; unit < static_cast<int>(units_.size()); ++unit) ExpectReleased(unit);
  }
  // No request left unreaped: the handle was not closed under a transfer.
  void ExpectReleased(int unit) const { EXPECT_EQ(At(unit).Outstanding(), 0) << "unit " << unit; }

 private:
  kit_libusb_test::EmulatedUnit& At(int unit) { return *std::next(units_.begin(), unit); }
  const kit_libusb_test::EmulatedUnit& At(int unit) const { return *std::next(units_.begin(), unit); }

  kit_libusb_test::EmulatedBus bus_;  // before any libusb context, i.e. before WDU_Init
  std::list<kit_libusb_test::EmulatedUnit> units_;
  std::optional<std::set<int>> threads_before_;
};
#endif

#if defined(PELCOR_KIT_TEST_WINUSB)
// The kit's WinUSB backend over the fake of the Windows calls.
class WinUsbUnits {
 public:
  static constexpr bool kReadsWait = true;
  static constexpr bool kForeignDevices = true;

  using Fake = kit_winusb_test::FakeWinUsb;

  WinUsbUnits() : fake_(Fake::Get()) {
    pelcor::testing::UnsetEnv("PELCOR_VIRTUAL_UNITS");  // the kit would serve virtual units
    fake_.Reset();
    wdapi::UseWinUsbApi(&fake_.Api());
  }
  ~WinUsbUnits() { wdapi::UseWinUsbApi(nullptr); }
  WinUsbUnits(const WinUsbUnits&) = delete;
  WinUsbUnits& operator=(const WinUsbUnits&) = delete;

  int Plug(uint8_t unit_id, uint16_t vendor = PELCOR_VENDOR_ID, uint16_t product = kProductId) {
    return fake_.Plug(vendor, product, unit_id);
  }
  void Unplug(int unit) { fake_.Unplug(unit); }
  void Replug(int unit) { fake_.Replug(unit); }
  CommandList Commands(int unit) const { return fake_.Commands(unit); }
  int PipeResets(int unit, uint32_t pipe) const { return fake_.Resets(unit, static_cast<UCHAR>(pipe)); }
  BusPlace PlaceOf(int /*unit*/) const { return {0, 0}; }  // not part of a Windows device path
  bool Untouched(int unit) const { return fake_.Commands(unit).empty() && fake_.OpenFilesOn(unit) == 0; }
  bool WaitForWaitingRead(int unit) const {
    return fake_.WaitForWaitingRead(unit, static_cast<UCHAR>(pelcor::testing::kPipeReply), kReadWait);
  }

  void BeforeInit() {}
  // The watch of the interface class; the unit's file and interface, and the notices of its handle.
  void ExpectHeldWhileOpen() const {
    EXPECT_EQ(fake_.Registrations(), 1);
    EXPECT_EQ(fake_.HandleRegistrations(), 1);
    EXPECT_EQ(fake_.OpenFiles(), 1);
    EXPECT_EQ(fake_.OpenInterfaces(), 1);
  }
  void ExpectNothingHeld() const {
    EXPECT_EQ(fake_.Registrations(), 0);
    EXPECT_EQ(fake_.HandleRegistrations(), 0);
    EXPECT_EQ(fake_.OpenInterfaces(), 0);
    EXPECT_EQ(fake_.OpenFiles(), 0);
    EXPECT_EQ(fake_.OpenDeviceLists(), 0);
  }
  void ExpectReleased(int unit) const {
    EXPECT_EQ(fake_.OpenFilesOn(unit), 0);
    EXPECT_EQ(fake_.OpenInterfaces(), 0);
  }

 private:
  Fake& fake_;
};
#endif

}  // namespace kit_backend_test
