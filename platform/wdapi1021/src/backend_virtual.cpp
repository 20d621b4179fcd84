// The backend that serves a driver connection from the virtual bus. Each plugged unit that passes
// the caller's match records becomes a device; a VirtualDevice is the kit's view of one unit.
#include <atomic>
#include <chrono>
#include <thread>

#include "backend.h"
#include "unit_facts.h"
#include "virtual_bus.h"

namespace wdapi {
namespace {

class VirtualDevice final : public Device {
 public:
  explicit VirtualDevice(std::shared_ptr<virt::PluggedUnit> unit) : unit_(std::move(unit)) {}

  uint32_t Transfer(uint32_t pipe, bool read, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                    uint32_t /*timeout_ms: virtual time, a missing reply times out at once*/) override {
    *transferred = 0;
    if (closed_.load()) return WDU_E_NO_DEVICE;
    // The delay stands for the bus round trip, so it is taken outside every lock. On the manual
    // clock it passes in virtual time, so that tests see a slow bus exactly and at once.
    if (const uint64_t latency = virt::TransferLatencyUs(); latency > 0) {
      if (!virt::PassLatencyOnManualClock(latency))
        std::this_thread::sleep_for(std::chrono::microseconds(latency));
      if (closed_.load()) return WDU_E_NO_DEVICE;
    }
    return virt::UnitTransfer(*unit_, pipe, read, buffer, length, transferred);
  }

  uint32_t ResetPipe(uint32_t pipe) override {
    if (closed_.load()) return WDU_E_NO_DEVICE;
    return virt::UnitResetPipe(*unit_, pipe);
  }

  void Close() override { closed_.store(true); }

  WduDeviceInfo Info() const override { return virt::UnitDeviceInfo(); }

 private:
  std::shared_ptr<virt::PluggedUnit> unit_;
  std::atomic<bool> closed_{false};
};

class VirtualBackend final : public Backend, private virt::BusListener {
 public:
  ~VirtualBackend() override { Stop(); }

  uint32_t Start(DeviceSink& sink, const std::vector<WduMatch>& matches, bool report_present) override {
    sink_ = &sink;
    // Every virtual unit looks the same on the bus, so one test decides for all of them.
    matched_ = false;
    for (const WduMatch& match : matches) {
      matched_ =
          matched_ || Matches(match, virt::UnitDeviceInfo(), unit::kDeviceClass, unit::kInterfaceClass);
    }
    if (!virt::Listen(*this, report_present)) return WDU_E_BACKEND;
    listening_ = true;
    return WDU_OK;
  }

  void Stop() override {
    if (listening_) virt::StopListening(*this);
    listening_ = false;
  }

 private:
  void UnitPlugged(virt::UnitKey key) override {
    if (!matched_) return;
    sink_->Arrived(key, [key]() -> std::shared_ptr<Device> {
      auto unit = virt::FindUnit(key);  // null when it was pulled out before the kit got to it
      if (!unit) return nullptr;
      return std::make_shared<VirtualDevice>(std::move(unit));
    });
  }

  void UnitUnplugged(virt::UnitKey key) override {
    if (matched_) sink_->Left(key);
  }

  DeviceSink* sink_ = nullptr;
  bool matched_ = false;
  bool listening_ = false;
};

}  // namespace

std::unique_ptr<Backend> MakeVirtualBackend() {
  return std::make_unique<VirtualBackend>();
}

}  // namespace wdapi
