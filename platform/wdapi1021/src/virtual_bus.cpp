// The process-wide virtual bus: the plugged virtual units, their clock, faults and wire records,
// and the one virtual backend that listens while a driver connection is open.
//
// One mutex guards everything here, the unit models included (the model is not thread-safe and
// is cheap to call). Nothing in this file sleeps or calls out of the kit while holding it except
// the listener, whose calls only queue an event in the kit core.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "virtual_bus.h"
#include "virtual_unit.h"

namespace wdapi::virt {

struct PluggedUnit {
  PluggedUnit(UnitKey k, const UnitConfig& c, uint64_t epoch)
      : key(k), config(c), epoch_ns(epoch), model(static_cast<uint8_t>(c.unit_id), c.input_hz) {}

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

constexpr uint32_t kPipeCommand = 0x02;
constexpr uint32_t kPipeReply = 0x83;
constexpr uint32_t kPipeInterrupt = 0x81;
constexpr uint16_t kProductId = 0x0020;
constexpr const char* kUnitsVariable = "PELCOR_VIRTUAL_UNITS";
constexpr const char* kLatencyVariable = "PELCOR_VIRTUAL_LATENCY_US";

bool IsKnownPipe(uint32_t pipe) {
  return pipe == kPipeCommand || pipe == kPipeReply || pipe == kPipeInterrupt;
}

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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> ParseWhole(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Digits with at most one decimal point; no sign, exponent, "inf" or "nan".
std::optional<double> ParseFrequency(std::string_view s) {
  if (s.empty() || std::count(s.begin(), s.end(), '.') > 1) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return std::nullopt;
  if (s == ".") return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string Quote(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

std::optional<UnitConfig> ParseUnit(std::string_view item, std::string* why) {
  UnitConfig config;
  const size_t colon = item.find(':');
  const std::string_view id_text = Trim(item.substr(0, colon));
  const auto id = ParseWhole(id_text);
  if (!id) {
    *why = "the unit ID " + Quote(id_text) + " is not a whole number";
    return std::nullopt;
  }
  if (*id > 255) {
    *why = "the unit ID " + std::string(id_text) + " is out of range 0 to 255";
    return std::nullopt;
  }
  config.unit_id = static_cast<int>(*id);
  if (colon == std::string_view::npos) return config;

  std::string_view rest = item.substr(colon + 1);
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t slash = rest.find('/');
    parts.push_back(Trim(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != static_cast<size_t>(kChannels)) {
    *why = "expected three frequencies in Hz, Ch1/Ch2/Ch3";
    return std::nullopt;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto hz = ParseFrequency(parts[i]);
    if (!hz) {
      *why = "the frequency " + Quote(parts[i]) + " is not a number of Hz of 0 or more";
      return std::nullopt;
    }
    config.input_hz[i] = *hz;
  }
  return config;
}

// Reads the latency variable; returns false (after saying why on standard error) when malformed.
bool ReadLatencyLocked(Bus& bus) {
  bus.latency_us = 0;
  const char* text = std::getenv(kLatencyVariable);
  if (text == nullptr) return true;
  const auto value = ParseWhole(Trim(text));
  if (!value) {
    std::fprintf(stderr, "%s: %s is not a whole number of microseconds; no virtual unit is plugged\n",
                 kLatencyVariable, Quote(text).c_str());
    return false;
  }
  bus.latency_us = *value;
  return true;
}

void PlugEnvironmentLocked(Bus& bus, bool latency_ok) {
  const char* text = std::getenv(kUnitsVariable);
  if (text == nullptr || bus.environment_plugged) return;
  bus.environment_plugged = true;
  if (!latency_ok) return;
  std::string error;
  const auto list = ParseUnitList(text, &error);
  if (!list) {
    std::fprintf(stderr, "%s; no virtual unit is plugged\n", error.c_str());
    return;
  }
  for (const UnitConfig& config : *list) bus.PlugLocked(config);
}

}  // namespace

std::optional<std::vector<UnitConfig>> ParseUnitList(std::string_view text, std::string* error) {
  std::vector<UnitConfig> units;
  if (Trim(text).empty()) return units;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    std::string why;
    std::optional<UnitConfig> unit;
    if (item.empty()) {
      why = "empty item";
    } else {
      unit = ParseUnit(item, &why);
    }
    if (!unit) {
      if (error != nullptr) *error = std::string(kUnitsVariable) + ": bad item " + Quote(item) + ": " + why;
      return std::nullopt;
    }
    units.push_back(*unit);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return units;
}

void UseVirtualBackend(bool on) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  bus.use_virtual = on;
}

bool VirtualBackendWanted() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mu);
  return bus.use_virtual || std::getenv(kUnitsVariable) != nullptr;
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
    unit->model = VirtualUnit(static_cast<uint8_t>(unit->config.unit_id), unit->config.input_hz);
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
  if (!IsKnownPipe(pipe)) return false;
  const bool read_only = fault.kind == FaultKind::kShortReply || fault.kind == FaultKind::kCountByte ||
                         fault.kind == FaultKind::kUnitIdReply || fault.kind == FaultKind::kCountReply;
  if (read_only && pipe == kPipeCommand) return false;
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
  const bool latency_ok = ReadLatencyLocked(bus);
  // The population is plugged before the listener is in place, so that report_present alone
  // decides whether the kit hears of it at once.
  PlugEnvironmentLocked(bus, latency_ok);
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

WduDeviceInfo UnitDeviceInfo() {
  return WduDeviceInfo{PELCOR_VENDOR_ID, kProductId, 0, 0};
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
  } else if (pipe != kPipeReply || !unit.model.HasReply()) {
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
