// A channel's base timer and input divider as the unit takes them (indexes) and as people and log
// files name them, and the length of one timer tick.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pelcorio.h"

namespace pelcor {

// Base timer 0 (100 ns) .. 4 (1 ms), divider 0 (1/1) .. 5 (1/100000): the panel's drop-down texts
// and the log file header's.
inline constexpr std::array<std::string_view, PELCOR_BASE_TIMERS> kBaseTimerTexts{"100ns", "1us", "10us",
                                                                                  "100us", "1ms"};
inline constexpr std::array<std::string_view, PELCOR_DIVIDERS> kDividerTexts{"1/1",    "1/10",    "1/100",
                                                                             "1/1000", "1/10000", "1/100000"};

// One timer tick in tenths of a microsecond (the resolution of every interval), by base timer index.
inline constexpr std::array<int64_t, PELCOR_BASE_TIMERS> kTenthsOfUsPerTick{1, 10, 100, 1000, 10000};
// The longest interval a unit measures at a base timer, in tenths of a microsecond: its timer counts
// 32 bits of ticks.
constexpr int64_t LongestInterval(int base_timer) {
  return int64_t{0xFFFFFFFF} * kTenthsOfUsPerTick[static_cast<std::size_t>(base_timer)];
}
// Decimals of a tick's length in seconds: 100 ns needs 7, 1 ms needs 3.
inline constexpr std::array<int, PELCOR_BASE_TIMERS> kSecondDecimals{7, 6, 5, 4, 3};

// The index of `text` among `texts`; nothing when it is not one of them.
std::optional<int> IndexOfText(std::span<const std::string_view> texts, std::string_view text);

// The index of a base timer text, also with "µs" (micro sign) or "μs" (Greek mu) for "us";
// nothing for an unknown text.
std::optional<int> ParseBaseTimer(std::string_view text);
// The index of a divider text; nothing for an unknown text.
std::optional<int> ParseDivider(std::string_view text);

}  // namespace pelcor
