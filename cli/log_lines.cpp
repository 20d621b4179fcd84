#include "log_lines.h"

#include <charconv>
#include <cstdio>

#include "channel_settings.h"
#include "cp932.h"
#include "interval_format.h"

namespace pelcor::cli {

namespace {

constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<uint64_t, 8> kPowersOfTen{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

void AppendUnsigned(uint64_t value, std::string& out) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

std::string HeaderDateLine(const std::tm& t) {
  const int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  char text[64];
  std::snprintf(text, sizeof text, "%s-%02d %04d %02d:%02d:%02d %s", kMonths[static_cast<std::size_t>(month)],
                t.tm_mday, t.tm_year + 1900, hour12, t.tm_min, t.tm_sec, t.tm_hour < 12 ? "AM" : "PM");
  return text;
}

std::array<std::string, 4> DatHeaderLines(const std::tm& local_time, int base_timer, int divider, int edge) {
  return {HeaderDateLine(local_time),
          "基準タイマー = " + std::string(kBaseTimerTexts[static_cast<std::size_t>(base_timer)]),
          "分周器 = " + std::string(kDividerTexts[static_cast<std::size_t>(divider)]),
          edge == 0 ? "入力エッジ = 立ち上がり" : "入力エッジ = 立下り"};
}

void AppendDatLine(uint32_t current, uint32_t previous, int base_timer, int display_mode, std::string& out) {
  char text[kMaxIntervalText];
  const std::size_t length = FormatInterval(Fixed4::FromInt(current), Fixed4::FromInt(previous), base_timer,
                                            display_mode, ".", text);
  AppendCp932(std::string_view(text, length), out);
}

void AppendSeconds(uint64_t ticks, int base_timer, std::string& out) {
  const auto decimals = static_cast<std::size_t>(kSecondDecimals[static_cast<std::size_t>(base_timer)]);
  const uint64_t scale = kPowersOfTen[decimals];
  AppendUnsigned(ticks / scale, out);
  out.push_back('.');
  char digits[8];
  uint64_t fraction = ticks % scale;
  for (std::size_t i = decimals; i > 0; --i) {
    digits[i - 1] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.append(digits, decimals);
}

void AppendCsvRow(const CsvRow& row, int base_timer, std::string& out) {
  AppendUnsigned(row.index, out);
  out.push_back(',');
  AppendUnsigned(row.timer, out);
  out.push_back(',');
  AppendUnsigned(row.ticks, out);
  out.push_back(',');
  AppendSeconds(row.ticks, base_timer, out);
  out.push_back(',');
  AppendSeconds(row.elapsed_ticks, base_timer, out);
  out.append(row.fifo_overflow ? ",1" : ",0");
}

}  // namespace pelcor::cli
