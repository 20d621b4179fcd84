// The names under which `pelcor` takes a channel's settings: the base timer, divider and edge as the
// panel shows them, the display form of dat files, and run lengths.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelcor::cli {

// Indexes as the unit takes them: base timer 0 (100 ns) .. 4 (1 ms), divider 0 (1/1) .. 5
// (1/100000), edge 0 rising / 1 falling.
inline constexpr std::array<std::string_view, 5> kBaseTimerTexts{"100ns", "1us", "10us", "100us", "1ms"};
inline constexpr std::array<std::string_view, 6> kDividerTexts{"1/1",    "1/10",    "1/100",
                                                               "1/1000", "1/10000", "1/100000"};
inline constexpr std::array<std::string_view, 2> kEdgeTexts{"rising", "falling"};
// Display forms of dat data lines, in the order of the panel's options (mode 1 .. 4).
inline constexpr std::array<std::string_view, 4> kDisplayTexts{"hms", "s", "ms", "us"};

// One timer tick in tenths of a microsecond (the resolution of every interval), by base timer index.
inline constexpr std::array<int64_t, 5> kTenthsOfUsPerTick{1, 10, 100, 1000, 10000};
// Decimals of a tick's length in seconds: 100 ns needs 7, 1 ms needs 3.
inline constexpr std::array<int, 5> kSecondDecimals{7, 6, 5, 4, 3};

// Each gives the index of a name above, or nothing for an unknown one. The base timer also takes
// "µs"/"μs" for "us"; the edge also takes the panel's captions 立上り and 立下り and the log file's
// 立ち上がり.
std::optional<int> ParseBaseTimer(std::string_view text);
std::optional<int> ParseDivider(std::string_view text);
std::optional<int> ParseEdge(std::string_view text);
// Display mode 1 .. 4.
std::optional<int> ParseDisplay(std::string_view text);

// A length of time: a decimal number followed by "s", "min" or "h" ("3s", "1.5min", "2h"), in whole
// nanoseconds. Nothing for another unit, a malformed number, zero, or more than 10000 h.
std::optional<uint64_t> ParseDuration(std::string_view text);

}  // namespace pelcor::cli
