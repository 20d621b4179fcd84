#include "pelcor/csv_format.h"

#include <array>
#include <charconv>

#include "pelcor/timer_settings.h"

namespace pelcor {

namespace {

constexpr std::array<uint64_t, 8> kPowersOfTen{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

void AppendUnsigned(uint64_t value, std::string& out) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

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

}  // namespace pelcor
