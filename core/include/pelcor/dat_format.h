// The dat log file, the panel's format: four header lines (when the run began, the base timer, the
// divider, the edge), then one interval per line in one of the four display forms; CP932, every
// line ended by CR LF. The lines here are built and parsed without their line ends.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelcor/log_format.h"

namespace pelcor {

inline constexpr std::string_view kDatFormatName = "dat";
inline constexpr std::string_view kDatExtension = ".dat";
inline constexpr int kDatHeaderLines = 4;

// The labels of header lines 2 to 4 (UTF-8) and the edge names of line 4.
inline constexpr std::string_view kBaseTimerLabel = "基準タイマー = ";
inline constexpr std::string_view kDividerLabel = "分周器 = ";
inline constexpr std::string_view kEdgeLabel = "入力エッジ = ";
inline constexpr std::string_view kRisingEdgeText = "立ち上がり";
inline constexpr std::string_view kFallingEdgeText = "立下り";

// A local time as header line 1 shows it; month 1 .. 12.
struct HeaderTime {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Line 1 of a header: "mmm-dd yyyy hh:mm:ss AM/PM" with the given abbreviated month names (January
// first; a month outside 1..12 has none), the 12-hour clock (12 after midnight and noon),
// `time_separator` between the time fields and "AM"/"PM" in Latin capitals.
std::string HeaderDateLine(const HeaderTime& time, const std::array<std::string, 12>& month_abbreviations,
                           std::string_view time_separator);
// The same with English month abbreviations ("Jan" .. "Dec"; a month outside 0..11 as January) and
// ":": "Mar-05 2024 02:07:09 PM".
std::string HeaderDateLine(const std::tm& local_time);

// The four header lines in UTF-8, without line ends.
std::array<std::string, kDatHeaderLines> DatHeaderLines(std::string date_line,
                                                        std::string_view base_timer_text,
                                                        std::string_view divider_text, bool rising_edge);
// The same for base timer, divider and edge indexes (edge 0 rising, 1 falling).
std::array<std::string, kDatHeaderLines> DatHeaderLines(const std::tm& local_time, int base_timer,
                                                        int divider, int edge);

// Appends the CP932 text of the interval between two captures in display mode 1 .. 4, exactly as
// the panel writes it.
void AppendDatLine(uint32_t current, uint32_t previous, int base_timer, int display_mode, std::string& out);

// One dat data line (CP932, without its line end) in any of the four display forms, in tenths of a
// microsecond. False for anything else. A value too large for int64_t (18 digits of hours) gives
// its largest value, longer than any interval, instead of wrapping.
bool ParseDatInterval(std::string_view line, int64_t* tenths_of_us);

// The dat entry of the format table (log_format.h), kDatLogFormat: the header lines in CP932, a
// data line in the settings' display mode, and the reader (a header of four lines naming a base
// timer, a divider and an edge; then intervals, the first measured from timer value 0 and so kept
// apart).

}  // namespace pelcor
