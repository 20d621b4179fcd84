// Control of the kit's virtual PELCOR-Z units, for tests and benchmarks in the same process.
//
// The virtual bus is process-wide and outlives driver connections, like a real USB bus: units
// plugged into it stay plugged across WDU_Init/WDU_Uninit. While a driver connection served by
// the virtual backend is open, plugging a unit makes the kit attach it (on the kit's thread) and
// unplugging makes it detach.
//
// The virtual backend serves a connection when PELCOR_VIRTUAL_UNITS holds more than blanks at
// WDU_Init, or when UseVirtualBackend(true) was called; otherwise USB does. PELCOR_VIRTUAL_UNITS is a
// comma-separated list of units, each "ID" or "ID:F1/F2/F3": the unit ID (0 to 255) and the input
// pulse frequencies in Hz of Ch1 to Ch3 (digits with at most one decimal point, 0 for no input,
// default 10/100/1000). A frequency written "F@T" is a late input: F Hz that begins T seconds after
// each start of its channel (T digits with at most one decimal point, at most kMaxDelayS). The first WDU_Init
// of the process (or after UnplugAll) that finds units named there plugs them and says so on standard error,
// in one line. PELCOR_VIRTUAL_LATENCY_US adds a delay to every transfer: whole microseconds, blank for none;
// a value above kMaxLatencyUs counts as kMaxLatencyUs. A malformed value (a number beyond 64 bits included)
// is reported on standard error instead, and plugs no unit.
//
// Not exported by PELCORIO; test programs link the kit directly. These are C++ functions and only
// work between modules built by one compiler with one runtime: on Windows wdapi1021.dll keeps them to
// itself (its interface is the C API alone) and the test programs link the kit statically.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wdapi1021.h"

#if defined(_WIN32)
#define WDAPI_VIRTUAL_API
#else
#define WDAPI_VIRTUAL_API __attribute__((visibility("default")))
#endif

namespace wdapi::virt {

inline constexpr int kChannels = 3;
// The longest delay PELCOR_VIRTUAL_LATENCY_US may add to a transfer: the library's transfer limit
// of 30000 ms. A larger value is taken as this one.
inline constexpr uint64_t kMaxLatencyUs = 30'000'000;
// The longest delay of a late input, in seconds (about 11.6 days).
inline constexpr double kMaxDelayS = 1e6;

struct UnitConfig {
  int unit_id = 0;                                              // what the unit answers to 0xF0, 0..255
  std::array<double, kChannels> input_hz{10.0, 100.0, 1000.0};  // 0: no input on that channel
  std::array<uint64_t, kChannels> input_delay_ns{};             // a late input begins this long after a start
};

// Parses a PELCOR_VIRTUAL_UNITS value; blanks alone give an empty list. On error returns nullopt
// and puts a message for the user into *error (if given).
WDAPI_VIRTUAL_API std::optional<std::vector<UnitConfig>> ParseUnitList(std::string_view text,
                                                                       std::string* error);

// What the two variables ask for, from their values (null: unset).
struct EnvironmentRequest {
  bool serve = false;             // the units variable holds more than blanks: virtual units instead of USB
  std::vector<UnitConfig> units;  // what to plug; empty when a value is malformed
  uint64_t latency_us = 0;        // per transfer; 0 when the latency is unset, blank or malformed
  std::string message;            // one line for standard error (with its newline), or empty
};
// `message`: when `serve`, either which units serve with which inputs and latency, or why no unit
// is plugged; otherwise only a malformed latency is reported.
WDAPI_VIRTUAL_API EnvironmentRequest ReadEnvironment(const char* units, const char* latency);

// Serve the next WDU_Init from the virtual bus even when PELCOR_VIRTUAL_UNITS is not set.
WDAPI_VIRTUAL_API void UseVirtualBackend(bool on);

// The clock of every virtual unit: the steady clock (default), or a manual clock that starts at 0
// and moves only through AdvanceClock/SetClock. Switching resets every unit's epoch to "now".
WDAPI_VIRTUAL_API void UseManualClock(bool on);
WDAPI_VIRTUAL_API void AdvanceClock(uint64_t nanoseconds);  // manual clock only
WDAPI_VIRTUAL_API void SetClock(uint64_t nanoseconds);      // manual clock only; never moves backwards
WDAPI_VIRTUAL_API uint64_t ClockNow();                      // nanoseconds on the current clock

using UnitKey = uint32_t;  // names a plugged unit; never reused within a process

// Plugs a unit in; its epoch (timer 0, pulse 0) is "now". Returns its key.
WDAPI_VIRTUAL_API UnitKey PlugUnit(const UnitConfig& config);
// Pulls it out. Returns false when no such unit is plugged.
WDAPI_VIRTUAL_API bool UnplugUnit(UnitKey key);
// Pulls out every unit (and forgets the PELCOR_VIRTUAL_UNITS population, so that the next
// WDU_Init plugs those units again if the variable is still set).
WDAPI_VIRTUAL_API void UnplugAll();
WDAPI_VIRTUAL_API std::vector<UnitKey> PluggedUnits();

// Faults for the next transfer on a pipe of one unit (each applies once, in the order added).
enum class FaultKind {
  kPass,         // the transfer goes through untouched (aims the faults after it at later transfers)
  kFail,         // the transfer fails with WDU_E_IO, nothing is moved (a write is not delivered)
  kTimeout,      // the transfer fails with WDU_E_TIMEOUT at once (virtual time), nothing is moved
  kShortReply,   // read pipe: only `value` bytes of the reply arrive; the transfer succeeds
  kCountByte,    // read pipe, reply to 0x50: byte 1 (the entry count) is replaced by `value`
  kUnitIdReply,  // read pipe, reply to 0xF0: the unit ID byte is replaced by `value`
  kCountReply,   // read pipe, reply to 0x40: the two bytes become `value` >> 8 and `value` & 0xFF
};
struct Fault {
  FaultKind kind = FaultKind::kFail;
  int value = 0;
};
WDAPI_VIRTUAL_API bool InjectFault(UnitKey key, uint32_t pipe, Fault fault);

// One transfer as the unit saw it (pipe, direction, bytes moved), recorded for every transfer
// while recording is on for that unit.
struct WireRecord {
  uint32_t pipe = 0;
  bool read = false;
  uint32_t status = 0;
  std::vector<uint8_t> bytes;
};
WDAPI_VIRTUAL_API bool SetWireRecording(UnitKey key, bool on);
WDAPI_VIRTUAL_API std::vector<WireRecord> TakeWireRecords(UnitKey key);

// Inspection of the unit's channel state (channel 0..2).
struct ChannelState {
  bool running = false;
  int edge = 0, divider = 0, base_timer = 0;
  int fifo_count = 0;
  uint64_t dropped = 0;  // captures lost to a full FIFO since the last start
};
WDAPI_VIRTUAL_API std::optional<ChannelState> InspectChannel(UnitKey key, int channel);
// Number of WDU_ResetPipe calls the unit saw on a pipe.
WDAPI_VIRTUAL_API int ResetCount(UnitKey key, uint32_t pipe);

}  // namespace wdapi::virt
