#include "channel_settings.h"

#include <charconv>

#include "pelcor/dat_format.h"
#include "pelcor/timer_settings.h"

namespace pelcor::cli {

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kMaxDurationNs = uint64_t{10000} * 3600 * kNsPerSecond;

}  // namespace

std::optional<int> ParseEdge(std::string_view text) {
  if (text == "立上り" || text == kRisingEdgeText) return 0;
  if (text == kFallingEdgeText) return 1;
  return IndexOfText(kEdgeTexts, text);
}

std::optional<int> ParseDisplay(std::string_view text) {
  if (text == "時分秒") return 1;
  if (text == "\xC2\xB5s" || text == "\xCE\xBCs") return 4;
  const std::optional<int> index = IndexOfText(kDisplayTexts, text);
  if (!index) return std::nullopt;
  return *index + 1;
}

std::optional<uint64_t> ParseDuration(std::string_view text) {
  uint64_t unit_ns = 0;
  std::string_view number;
  if (text.ends_with("min")) {
    unit_ns = 60 * kNsPerSecond;
    number = text.substr(0, text.size() - 3);
  } else if (text.ends_with("h")) {
    unit_ns = 3600 * kNsPerSecond;
    number = text.substr(0, text.size() - 1);
  } else if (text.ends_with("s")) {
    unit_ns = kNsPerSecond;
    number = text.substr(0, text.size() - 1);
  } else {
    return std::nullopt;
  }
  const std::size_t dot = number.find('.');
  const std::string_view whole = number.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && fraction.empty()) || fraction.size() > 9) {
    return std::nullopt;
  }
  uint64_t whole_value = 0;
  const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), whole_value);
  if (error != std::errc{} || end != whole.data() + whole.size() || whole_value > 36'000'000)
    return std::nullopt;
  // The fraction in units of 10^-9: exact for every unit, since each is a whole number of seconds.
  uint64_t fraction_nano = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    int digit = 0;
    if (i < fraction.size()) {
      if (fraction[i] < '0' || fraction[i] > '9') return std::nullopt;
      digit = fraction[i] - '0';
    }
    fraction_nano = fraction_nano * 10 + static_cast<uint64_t>(digit);
  }
  const uint64_t ns = whole_value * unit_ns + fraction_nano * (unit_ns / kNsPerSecond);
  if (ns == 0 || ns > kMaxDurationNs) return std::nullopt;
  return ns;
}

}  // namespace pelcor::cli
