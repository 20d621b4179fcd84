// The process-wide virtual bus: the plugged virtual units, their clock, faults and wire records,
// and the one virtual backend that listens while a driver connection is open.
//
// One mutex guards everything here, the unit models included (the model is not thread-safe and
// is cheap to call). Nothing in this file sleeps or calls out of the kit while holding it except
// the listener, whose calls only queue an event in the kit core.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "unit_facts.h"
#include "virtual_bus.h"
#include "virtual_environment.h"
#include "virtual_unit.h"

namespace wdapi::virt {

static_assert(kChannels == VirtualUnit::kChannels, "a unit's configuration covers the model's channels");

struct PluggedUnit {
  PluggedUnit(UnitKey k, const UnitConfig& c, uint64_t epoch)
      : key(k),
        config(c),
        epoch_ns(epoch),
        model(static_cast<uint8_t>(c.unit_id), c.input_hz, c.input_delay_ns) {}

  UnitKey key;
  UnitConfig config;
  uint64_t epoch_ns;
  VirtualUnit model;
  bool plugged = true;
  int last_command = -1;  // code of the last command delivered, to know what a reply answers
  std::map<uint32_t, std::deque<Fault>> faults;
  std::map<uint32_t, int> resets;
  bool recording = false;
  std::vector<WireRecord> records;
};

namespace {

uint64_t SteadyNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct Bus {
  std::mutex mu;
  bool use_virtual = false;
  bool manual_clock = false;
  uint64_t manual_now = 0;
  UnitKey next_key = 1;
  std::map<UnitKey, std::shared_ptr<PluggedUnit>> units;
  BusListener* listener = nullptr;
  bool environment_plugged = false;
  uint64_t latency_us = 0;

  uint64_t NowLocked() const { return manual_clock ? manual_now : SteadyNowNs(); }
  uint64_t UnitTimeLocked(const PluggedUnit& unit) const {
    const uint64_t now = NowLocked();
    return now > unit.epoch_ns ? now - unit.epoch_ns : 0;
  }

  UnitKey PlugLocked(const UnitConfig& config) {
    const UnitKey key = next_key++;
    units.emplace(key, std::make_shared<PluggedUnit>(key, config, NowLocked()));
    if (listener != nullptr) listener->UnitPlugged(key);
    return key;
  }

  void UnplugLocked(std::map<UnitKey, std::shared_ptr<PluggedUnit>>::iterator it) {
    it->second->plugged = false;
    const UnitKey key = it->first;
    units.erase(it);
    if (listener != nullptr) listener->UnitUnplugged(key);
  }

  std::shared_ptr<PluggedUnit> FindLocked(UnitKey key) {
    const auto it = units.find(key);
    return it == units.end() ? nullptr : it->second;
  }
};

// Never destroyed: a driver connection or a test thread may still touch the bus while static
// objects are torn down at exit.
Bus& TheBus() {
  static Bus* bus = new Bus;
  return *bus;
}

}  // namespace

void UseVirtualBackend(bool on) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  bus.use_virtual = on;
}

bool VirtualBackendWanted() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  return bus.use_virtual || ReadProcessEnvironment().serve;
}

// A switch of clocks powers every unit up again at the new "now": its channels' state refers to
// times on the old clock, which mean nothing on the new one.
void UseManualClock(bool on) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  bus.manual_clock = on;
  bus.manual_now = 0;
  const uint64_t now = bus.NowLocked();
  for (auto& [key, unit] : bus.units) {
    unit->epoch_ns = now;
    unit->model = VirtualUnit(static_cast<uint8_t>(unit->config.unit_id), unit->config.input_hz,
                              unit->config.input_delay_ns);
    unit->last_command = -1;
  }
}

void AdvanceClock(uint64_t nanoseconds) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  if (!bus.manual_clock) return;
  bus.manual_now = nanoseconds > UINT64_MAX - bus.manual_now ? UINT64_MAX : bus.manual_now + nanoseconds;
}

void SetClock(uint64_t nanoseconds) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  if (bus.manual_clock && nanoseconds > bus.manual_now) bus.manual_now = nanoseconds;
}

uint64_t ClockNow() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  return bus.NowLocked();
}

UnitKey PlugUnit(const UnitConfig& config) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  return bus.PlugLocked(config);
}

bool UnplugUnit(UnitKey key) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  const auto it = bus.units.find(key);
  if (it == bus.units.end()) return false;
  bus.UnplugLocked(it);
  return true;
}

void UnplugAll() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  while (!bus.units.empty()) bus.UnplugLocked(bus.units.begin());
  bus.environment_plugged = false;
}

std::vector<UnitKey> PluggedUnits() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  std::vector<UnitKey> keys;
  for (const auto& entry : bus.units) keys.push_back(entry.first);
  return keys;
}

bool InjectFault(UnitKey key, uint32_t pipe, Fault fault) {
  if (!unit::IsUnitPipe(pipe)) return false;
  const bool read_only = fault.kind == FaultKind::kShortReply || fault.kind == FaultKind::kCountByte ||
                         fault.kind == FaultKind::kUnitIdReply || fault.kind == FaultKind::kCountReply;
  if (read_only && !unit::IsInPipe(pipe)) return false;
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  const auto unit = bus.FindLocked(key);
  if (!unit) return false;
  unit->faults[pipe].push_back(fault);
  return true;
}

bool SetWireRecording(UnitKey key, bool on) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  const auto unit = bus.FindLocked(key);
  if (!unit) return false;
  unit->recording = on;
  return true;
}

std::vector<WireRecord> TakeWireRecords(UnitKey key) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  const auto unit = bus.FindLocked(key);
  if (!unit) return {};
  return std::exchange(unit->records, {});
}

std::optional<ChannelState> InspectChannel(UnitKey key, int channel) {
  if (channel < 0 || channel >= kChannels) return std::nullopt;
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  const auto unit = bus.FindLocked(key);
  if (!unit) return std::nullopt;
  const auto view = unit->model.View(channel, bus.UnitTimeLocked(*unit));
  return ChannelState{view.running, view.edge, view.divider, view.base_timer, view.fifo_count, view.dropped};
}

int ResetCount(UnitKey key, uint32_t pipe) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  const auto unit = bus.FindLocked(key);
  if (!unit) return 0;
  const auto it = unit->resets.find(pipe);
  return it == unit->resets.end() ? 0 : it->second;
}

bool Listen(BusListener& listener, bool report_present) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  if (bus.listener != nullptr) return false;
  const EnvironmentRequest request = ReadProcessEnvironment();
  bus.latency_us = request.latency_us;
  // The population is plugged before the listener is in place, so that report_present alone
  // decides whether the kit hears of it at once. It and its line on standard error come once per
  // process, or once after each UnplugAll; a malformed latency is reported at every WDU_Init.
  if (request.serve ? !bus.environment_plugged : !request.message.empty()) {
    (void)std::fputs(request.message.c_str(), stderr);  // nothing to do when standard error fails
  }
  if (request.serve && !bus.environment_plugged) {
    bus.environment_plugged = true;
    for (const UnitConfig& config : request.units) bus.PlugLocked(config);
  }
  bus.listener = &listener;
  if (report_present) {
    for (const auto& entry : bus.units) listener.UnitPlugged(entry.first);
  }
  return true;
}

void StopListening(BusListener& listener) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  if (bus.listener == &listener) bus.listener = nullptr;
}

std::shared_ptr<PluggedUnit> FindUnit(UnitKey key) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  return bus.FindLocked(key);
}

uint64_t TransferLatencyUs() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  return bus.latency_us;
}

bool PassLatencyOnManualClock(uint64_t latency_us) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  if (!bus.manual_clock) return false;
  const uint64_t ns = latency_us * 1000;  // at most kMaxLatencyUs: no overflow
  bus.manual_now = ns > UINT64_MAX - bus.manual_now ? UINT64_MAX : bus.manual_now + ns;
  return true;
}

WduDeviceInfo UnitDeviceInfo() {
  return WduDeviceInfo{unit::kVendorId, unit::kProductId, 0, 0};
}

uint32_t UnitTransfer(PluggedUnit& unit, uint32_t pipe, bool read, uint8_t* buffer, uint32_t length,
                      uint32_t* transferred) {
  *transferred = 0;
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  if (!unit.plugged) return WDU_E_NO_DEVICE;

  std::optional<Fault> fault;
  if (auto it = unit.faults.find(pipe); it != unit.faults.end() && !it->second.empty()) {
    fault = it->second.front();
    it->second.pop_front();
  }

  uint32_t status = WDU_OK;
  std::span<const uint8_t> moved;
  std::vector<uint8_t> reply;
  if (fault && fault->kind == FaultKind::kFail) {
    status = WDU_E_IO;
  } else if (fault && fault->kind == FaultKind::kTimeout) {
    status = WDU_E_TIMEOUT;
  } else if (!read) {
    const std::span<const uint8_t> command(buffer, length);
    unit.model.Command(command, bus.UnitTimeLocked(unit));
    unit.last_command = command.empty() ? -1 : command[0];
    moved = command;
  } else if (pipe != unit::kPipeReply || !unit.model.HasReply()) {
    // The unit sends nothing unasked; a real host would wait out its timeout here.
    status = WDU_E_TIMEOUT;
  } else {
    reply = unit.model.TakeReply();
    if (fault && fault->kind == FaultKind::kShortReply) {
      reply.resize(std::min(reply.size(), static_cast<size_t>(std::max(fault->value, 0))));
    } else if (fault && fault->kind == FaultKind::kCountByte && unit.last_command == kCmdFifoRead &&
               reply.size() >= 2) {
      reply[1] = static_cast<uint8_t>(fault->value);
    } else if (fault && fault->kind == FaultKind::kCountReply && unit.last_command == kCmdFifoCount &&
               reply.size() >= 2) {
      reply[0] = static_cast<uint8_t>((fault->value >> 8) & 0xFF);
      reply[1] = static_cast<uint8_t>(fault->value & 0xFF);
    } else if (fault && fault->kind == FaultKind::kUnitIdReply && unit.last_command == kCmdUnitId &&
               !reply.empty()) {
      reply[0] = static_cast<uint8_t>(fault->value);
    }
    const size_t n = std::min(reply.size(), static_cast<size_t>(length));
    std::copy_n(reply.begin(), n, buffer);
    moved = std::span<const uint8_t>(buffer, n);
    // A reply longer than the read overruns it, as on the bus: the read fails, and the rest of the
    // reply is lost with it rather than handed to the next read.
    if (reply.size() > length) status = WDU_E_IO;
  }
  *transferred = static_cast<uint32_t>(moved.size());
  if (unit.recording) unit.records.push_back(WireRecord{pipe, read, status, {moved.begin(), moved.end()}});
  return status;
}

uint32_t UnitResetPipe(PluggedUnit& unit, uint32_t pipe) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  if (!unit.plugged) return WDU_E_NO_DEVICE;
  ++unit.resets[pipe];
  return WDU_OK;
}

}  // namespace wdapi::virt
