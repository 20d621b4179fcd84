// The names under which `pelcor` takes a channel's settings beyond the base timer and divider
// (pelcor/timer_settings.h): the edge, the display form of dat files, and run lengths.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pelcorio.h"

namespace pelcor::cli {

// Edge 0 rising / 1 falling, as the unit takes it.
inline constexpr std::array<std::string_view, PELCOR_EDGES> kEdgeTexts{"rising", "falling"};
// Display forms of dat data lines, in the order of the panel's options (mode 1 .. 4).
inline constexpr std::array<std::string_view, 4> kDisplayTexts{"hms", "s", "ms", "us"};

// Each gives the index of a name above, or nothing for an unknown one. The edge also takes the
// panel's captions 立上り and 立下り and the log file's 立ち上がり.
std::optional<int> ParseEdge(std::string_view text);
// Display mode 1 .. 4.
std::optional<int> ParseDisplay(std::string_view text);

// A length of time: a decimal number followed by "s", "min" or "h" ("3s", "1.5min", "2h"), in whole
// nanoseconds. Nothing for another unit, a malformed number, zero, or more than 10000 h.
std::optional<uint64_t> ParseDuration(std::string_view text);

}  // namespace pelcor::cli
